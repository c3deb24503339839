// Flash jobs: programming an image, verifying the flash against it, dumping it.
#include <sys/stat.h>
#include <termios.h>
#include <wx/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "EchoBlocks.h"
#include "ZelmProgrammer.h"

namespace {

// The 8051's code space; no image or dump of these chips can be larger. It also
// bounds what a stray file or a garbled "b" reply can make a job read.
const unsigned long kCodeSpace = 0x10000;

// Programs, verifies and reads back the chip's flash, one serial exchange per byte, and turns each
// outcome into a JobResult or its text. programFile loads a file and hands it to programImage;
// verifyImage and verifyFlash both enable the chip and then share verifyAfterEnable; dumpFlash
// saves what readFlash collects. The jobs share the link, the stop token and two flags,
// writeRunOpen and programmingMode, which tell releaseAfterFailure what a job that ended early
// still has open on the adapter. A stop is noticed between exchanges, not inside one.
wxString at(unsigned long address) { return wxString::Format("0x%04lX", address); }

struct Image {
  enum State { Ok, Missing, TooLarge, Unreadable } state = Missing;
  std::vector<unsigned char> bytes;
  unsigned long long fileSize = 0;
  wxString error;
};

// Reads the whole image at once: a few KiB at most for these chips.
Image readImage(const wxString& path) {
  Image image;
  FILE* f = std::fopen(path.fn_str(), "rb");
  if (!f) return image;

  unsigned char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    image.bytes.insert(image.bytes.end(), chunk, chunk + n);
    if (image.bytes.size() > kCodeSpace) break;
  }
  image.state = Image::Ok;
  image.fileSize = image.bytes.size();
  if (std::ferror(f)) {
    image.state = Image::Unreadable;
    image.error = "Could not read image " + path + ": " + errnoText(errno);
  } else if (image.bytes.size() > kCodeSpace) {
    struct stat st;
    if (fstat(fileno(f), &st) == 0) image.fileSize = static_cast<unsigned long long>(st.st_size);
    image.state = Image::TooLarge;
    image.error = wxString::Format("Image too large: %llu bytes, an 8051 holds at most %lu",
                                   image.fileSize, kCodeSpace);
  }
  std::fclose(f);
  return image;
}

// A stop pressed during a job belongs to that job, however the job ends; one
// pressed while no job runs still stops the next one before its first byte.
struct StopBelongsToThisJob {
  ~StopBelongsToThisJob() { mayRun = true; }
};

// The gauge and the report area of one job; either may be absent.
class JobDisplay {
 public:
  JobDisplay(JobView* gauge, JobView* repport) : gauge(gauge), repport(repport) {}
  void range(long range) {
    if (gauge) gauge->setProgressRange(static_cast<int>(range));
  }
  void value(unsigned long value) {
    if (gauge) gauge->setProgressValue(static_cast<int>(value));
  }
  void clear() {
    if (repport) repport->clearRepport();
  }
  void append(const wxString& text) {
    if (repport && !text.empty()) repport->appendRepport(text);
  }

 private:
  JobView* gauge;
  JobView* repport;
};

}  // namespace

wxString ZelmProgrammer::programFile(const wxString& fileName, JobView* progressBar) {
  const StopBelongsToThisJob stop;
  JobDisplay display(progressBar, repportWindow);
  const auto stopped = [](const wxString& where, const LinkResult& r) {
    return "Programming stopped at " + where + ": " + r.failure;
  };

  log("********** programFile ****************", false);
  const Image image = readImage(fileName);
  if (image.state == Image::Ok) display.range(static_cast<long>(image.bytes.size()) - 1);
  display.clear();
  if (image.state == Image::Missing) {
    log("File not found: " + fileName, false);
    return "File not found";
  }
  if (image.state != Image::Ok) {
    log(image.error, false);
    return image.error;
  }
  if (flashLimit != 0 && image.bytes.size() > flashLimit) {
    const wxString tooLarge = wxString::Format("Image too large: %zu bytes, the chip holds %u",
                                               image.bytes.size(), flashLimit);
    log(tooLarge, false);
    return tooLarge;
  }

  // The erase first drops any byte left over from an earlier failed exchange.
  LinkResult r = chip_erase();
  if (!r) return stopped("the chip erase", r);
  log("Chip Erased", false);
  log("Going to program", false);

  r = sendSerialCommand("p", true);
  if (!r) return stopped("the start", r);
  log(wxString::Format("P: %i ", static_cast<int>(r.value)), false);
  r = sendSerialCommand("w", true);
  if (!r) return stopped("the start", r);

  EchoBlocks echo;
  unsigned long address_flash = 0;
  for (; address_flash < image.bytes.size() && mayRun; ++address_flash) {
    const unsigned char byte = image.bytes[address_flash];
    r = writeflash(byte, address_flash);
    if (!r) {
      display.append(echo.take());
      display.value(0);
      return stopped(at(address_flash), r);
    }
    if (EchoBlocks::startsRow(address_flash)) {
      display.append(echo.take());
      display.value(address_flash);
    }
    echo.add(byte);
  }
  display.append(echo.take());
  display.value(0);
  // Cancelled only if bytes were left: a stop during the last exchange is too late.
  const bool canceled = address_flash < image.bytes.size();

  r = sendSerialCommand("w", true);
  if (r) r = resetPort();
  if (canceled) {
    display.append("\n\nCanceled");
    display.value(0);
  }
  if (!r) return stopped("the end", r);
  return canceled ? "Canceled" : "OK";
}

wxString ZelmProgrammer::verifyFlash(const wxString& fileName, JobView* progressBar) {
  const StopBelongsToThisJob stop;
  JobDisplay display(progressBar, repportWindow);
  const auto stopped = [](const wxString& where, const LinkResult& r) {
    return "Verify stopped at " + where + ": " + r.failure;
  };

  discardStaleInput();
  LinkResult r = prog_enable(0);
  if (!r) return stopped("the start", r);

  const Image image = readImage(fileName);
  if (image.state == Image::Ok) display.range(static_cast<long>(image.bytes.size()) - 1);
  if (image.state == Image::Missing) {
    log("File not found", false);
    return "File not found";
  }
  if (image.state != Image::Ok) {
    log(image.error, false);
    return image.error;
  }

  r = sendSerialCommand("w", true);
  if (!r) return stopped("the start", r);

  unsigned long n = 0;
  for (; n < image.bytes.size() && mayRun; ++n) {
    if (EchoBlocks::startsRow(n)) display.value(n);
    r = sendSerialCommand("g", true);
    if (!r) {
      display.value(0);
      return stopped(at(n), r);
    }
    // A reply above 255 is no byte at all, so it never matches.
    if (r.value != image.bytes[n]) {
      const wxString mismatch = wxString::Format(
          "Verify error location %lx  file: %02x    flash: %02lx", n, image.bytes[n], r.value);
      log(mismatch, false);
      return mismatch;
    }
  }

  if (n < image.bytes.size()) {
    display.append("\n\nCanceled");
    display.value(0);
    return "Canceled";
  }
  log("Verify OK", false);
  display.value(0);
  r = resetPort();
  if (!r) return stopped("the end", r);
  return "Verify OK";
}

wxString ZelmProgrammer::dumpFlash(const wxString& fileName, JobView* progressBar) {
  const StopBelongsToThisJob stop;
  JobDisplay display(progressBar, repportWindow);
  EchoBlocks echo;
  FILE* out = nullptr;
  // Ends a dump that cannot go on: what was read so far stays in the file.
  const auto stopped = [&](const wxString& why) {
    if (out) std::fclose(out);
    display.append(echo.take());
    display.value(0);
    return why;
  };
  const auto linkStopped = [&](const wxString& where, const LinkResult& r) {
    return stopped("Dump stopped at " + where + ": " + r.failure);
  };
  // Not a link failure: the adapter still answers, so it is released.
  const auto fileStopped = [&](const wxString& why) {
    log(why, false);
    const wxString result = stopped(why);
    resetPort();
    return result;
  };

  discardStaleInput();
  LinkResult r = prog_enable(0);
  if (!r) return linkStopped("the start", r);
  const wxLongLong startTime = wxGetLocalTimeMillis();

  out = std::fopen(fileName.fn_str(), "wb");
  if (!out) {
    const wxString why =
        "Dump file could not be created: " + fileName + " (" + errnoText(errno) + ")";
    log("File could not be created ", false);
    resetPort();
    return why;
  }
  log("File opened for write: " + fileName, false);
  display.clear();
  display.append("Counting program size : ");

  r = sendSerialCommand("b", true, kCountReplyTimeoutMs);
  if (!r) return linkStopped("the size count", r);
  // A count of 6 or less reads nothing.
  const unsigned long reported = r.value;
  if (reported > kCodeSpace + 6) {
    display.append(wxString::Format("%lu bytes.\n", reported - 6));
    return fileStopped(wxString::Format(
        "Dump stopped: the adapter counts %lu bytes in use, an 8051 holds at most %lu",
        reported - 6, kCodeSpace));
  }
  const long count = static_cast<long>(reported) - 6;
  display.append(wxString::Format("%i bytes.\n", static_cast<int>(count)));
  display.range(count - 1);

  long n = 0;
  for (; n < count && mayRun; ++n) {
    const unsigned long address = static_cast<unsigned long>(n);
    r = sendSerialCommand("g", true);
    if (!r) return linkStopped(at(address), r);
    if (r.value > 0xFF)
      return fileStopped(
          wxString::Format("Dump stopped at %s: the adapter answered %lu to \"g\", "
                           "which is not a byte",
                           at(address), r.value));
    if (std::fputc(static_cast<int>(r.value), out) == EOF)
      return fileStopped("Could not write " + fileName + ": " + errnoText(errno));
    if (EchoBlocks::startsRow(address)) {
      display.append(echo.take());
      display.value(address);
    }
    echo.add(static_cast<unsigned char>(r.value));
  }

  // The stop is answered once the file is closed and the adapter released.
  const bool canceled = n < count;
  const auto reportCancel = [&] {
    if (!canceled) return;
    display.append("\n\nCanceled");
    display.value(0);
  };

  const int closed = std::fclose(out);
  out = nullptr;
  if (closed != 0) {
    const wxString why = fileStopped("Could not write " + fileName + ": " + errnoText(errno));
    reportCancel();
    return why;
  }
  r = resetPort();
  if (!r) {
    const wxString why = linkStopped("the end", r);
    reportCancel();
    return why;
  }

  const wxLongLong endTime = wxGetLocalTimeMillis();
  const long seconds = ((endTime - startTime) / 1000).ToLong();
  const wxString summary = wxString::Format("%i bytes  Dumped. Time elapsed: %i sec. ",
                                            static_cast<int>(n), static_cast<int>(seconds));
  display.value(static_cast<unsigned long>(n));
  log(summary + "\n", false);
  display.append(echo.take());
  display.append("\n" + summary);

  if (canceled) {
    reportCancel();
    return "Canceled";
  }
  return "OK";
}
