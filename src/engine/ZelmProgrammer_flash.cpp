// SPDX-License-Identifier: GPL-3.0-or-later
// Flash jobs: programming an image, verifying the flash against it, reading it back.
#include <poll.h>
#include <sys/stat.h>
#include <wx/time.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "EchoBlocks.h"
#include "FileIo.h"
#include "ImageFile.h"
#include "JobResult.h"
#include "JobView.h"
#include "ReplyParser.h"
#include "StopToken.h"
#include "ZelmProgrammer.h"

namespace {

wxString at(unsigned long address) { return wxString::Format("0x%04lX", address); }

JobResult jobResult(JobResult::Kind kind, const wxString& text) {
  JobResult r;
  r.kind = kind;
  r.text = text;
  return r;
}

// A failed exchange, or a chip that no longer answers "p".
JobResult linkFailure(const wxString& text, const LinkResult& r) {
  return jobResult(r.noChip ? JobResult::NoChip : JobResult::Adapter, text);
}

// A link whose far end is gone: a pty whose adapter closed, an unplugged
// USB bridge, a socket whose peer went. Writing there sends nothing (and
// on a socket raises SIGPIPE).
bool hungUp(const Link& link) {
  const int fd = link.descriptor();
  if (fd < 0) return !link.isOpen();
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A stop requested during a job belongs to that job, however the job ends;
// one requested while no job runs still stops the next one before its first byte.
struct StopBelongsToThisJob {
  StopToken& token;
  ~StopBelongsToThisJob() { token.rearm(); }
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
  void stage(Stage stage, unsigned long total) {
    if (gauge) gauge->beginStage(stage, total);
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

unsigned long long fileSize(const wxString& path) {
  struct stat st;
  return stat(pathBytes(path).c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// The window's image file, read whole: a few KiB at most for these chips.
// Only a regular file is read, so a FIFO cannot hold the job.
bool readImageFile(const wxString& path, std::vector<unsigned char>& image, JobResult& failure) {
  std::string bytes;
  wxString error;
  int err = 0;
  if (!readRegularFile(path, bytes, kCodeSpace, error, &err)) {
    if (err == ENOENT || err == ENOTDIR)
      failure = jobResult(JobResult::File, "File not found");
    else if (err == EFBIG)
      failure = jobResult(JobResult::TooLarge,
                          wxString::Format("Image too large: %llu bytes, an 8051 holds at most %zu",
                                           fileSize(path), kCodeSpace));
    else
      failure = jobResult(JobResult::File, error);
    return false;
  }
  image.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

JobResult ZelmProgrammer::programImage(const std::vector<unsigned char>& image,
                                       JobView* progressBar) {
  log("********** programFile ****************", false);
  const StopBelongsToThisJob stopGuard{*stop};
  JobDisplay display(progressBar, repportWindow);
  display.range(static_cast<long>(image.size()) - 1);
  display.clear();
  const auto stopped = [](const wxString& where, const LinkResult& r) {
    return linkFailure("Programming stopped at " + where + ": " + r.failure, r);
  };

  if (flashLimit != 0 && image.size() > flashLimit) {
    const wxString tooLarge =
        wxString::Format("Image too large: %zu bytes, the chip holds %u", image.size(), flashLimit);
    log(tooLarge, false);
    return jobResult(JobResult::TooLarge, tooLarge);
  }
  // A run that is not going to program must not erase either.
  if (stop->requested()) {
    log("Programming canceled before the chip erase: the chip was not touched", false);
    display.append("\n\nCanceled");
    display.value(0);
    return jobResult(JobResult::Canceled, "Canceled");
  }

  display.stage(Stage::Erase, 1);
  LinkResult r = chip_erase();
  if (!r) return stopped("the chip erase", r);
  log("Chip Erased", false);
  log("Going to program", false);
  display.stage(Stage::Write, image.size());

  r = enableChip();
  if (!r) return stopped("the start", r);
  log(wxString::Format("P: %i ", static_cast<int>(r.value)), false);
  writeRunOpen = true;
  r = sendSerialCommand("w", true);
  if (!r) return stopped("the start", r);

  EchoBlocks echo;
  unsigned long address_flash = 0;
  for (; address_flash < image.size() && !stop->requested(); ++address_flash) {
    const unsigned char byte = image[address_flash];
    r = writeflash(byte, address_flash);
    if (!r) {
      display.append(echo.take());
      display.value(0);
      log(wxString::Format("The chip holds a partial image: %lu of %zu bytes programmed",
                           address_flash, image.size()),
          false);
      JobResult failed = stopped(at(address_flash), r);
      failed.address = address_flash;
      return failed;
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
  const bool canceled = address_flash < image.size();
  if (canceled)
    log(wxString::Format("Programming canceled at %s: the chip holds a partial image, %lu of %zu "
                         "bytes programmed",
                         at(address_flash), address_flash, image.size()),
        false);

  writeRunOpen = false;
  r = sendSerialCommand("w", true);
  if (r) r = resetPort();
  if (canceled) {
    display.append("\n\nCanceled");
    display.value(0);
  }
  JobResult ended = !r         ? stopped("the end", r)
                    : canceled ? jobResult(JobResult::Canceled, "Canceled")
                               : jobResult(JobResult::Ok, "OK");
  ended.address = address_flash;
  return ended;
}

wxString ZelmProgrammer::programFile(const wxString& fileName, JobView* progressBar) {
  std::vector<unsigned char> image;
  JobResult failure;
  if (!readImageFile(fileName, image, failure)) {
    const StopBelongsToThisJob stopGuard{*stop};
    log("********** programFile ****************", false);
    if (repportWindow) repportWindow->clearRepport();
    log(failure.text == "File not found" ? "File not found: " + fileName : failure.text, false);
    return failure.text;
  }
  return programImage(image, progressBar).text;
}

namespace {

// The verify after "p": "w", one "g" per byte, "r" when all matched.
JobResult verifyAfterEnable(ZelmProgrammer& engine, StopToken& stop,
                            const std::vector<unsigned char>& image, JobDisplay& display) {
  const auto stopped = [](const wxString& where, const LinkResult& r) {
    return jobResult(JobResult::Adapter, "Verify stopped at " + where + ": " + r.failure);
  };
  display.range(static_cast<long>(image.size()) - 1);

  LinkResult r = engine.sendSerialCommand("w", true);
  if (!r) return stopped("the start", r);

  unsigned long n = 0;
  for (; n < image.size() && !stop.requested(); ++n) {
    if (EchoBlocks::startsRow(n)) display.value(n);
    r = engine.sendSerialCommand("g", true);
    if (!r) {
      display.value(0);
      return stopped(at(n), r);
    }
    if (r.value > 0xFF) {
      display.value(0);
      const wxString why = wxString::Format(
          "Verify stopped at %s: the adapter answered %lu to \"g\", which is not a byte", at(n),
          r.value);
      engine.log(why, false);
      return jobResult(JobResult::Adapter, why);
    }
    if (r.value != image[n]) {
      // The difference may be a reply that slipped: stray bytes ahead of the
      // real one, or a reply sent twice that shifted every one after it.
      // Either leaves bytes coming; then the adapter, not the chip, is at fault.
      const LinkResult quiet = engine.endOperation();
      if (!quiet) {
        display.value(0);
        return stopped(at(n), quiet);
      }
      JobResult mismatch =
          jobResult(JobResult::Mismatch,
                    wxString::Format("Verify error location %lx  file: %02x    flash: %02lx", n,
                                     image[n], r.value));
      mismatch.address = n;
      mismatch.fileByte = image[n];
      mismatch.flashByte = static_cast<int>(r.value);
      engine.log(mismatch.text, false);
      return mismatch;
    }
  }

  if (n < image.size()) {
    display.append("\n\nCanceled");
    display.value(0);
    return jobResult(JobResult::Canceled, "Canceled");
  }
  engine.log("Verify OK", false);
  display.value(0);
  r = engine.resetPort();
  if (!r) return stopped("the end", r);
  return jobResult(JobResult::Ok, "Verify OK");
}

}  // namespace

JobResult ZelmProgrammer::verifyImage(const std::vector<unsigned char>& image,
                                      JobView* progressBar) {
  const StopBelongsToThisJob stopGuard{*stop};
  JobDisplay display(progressBar, repportWindow);
  display.stage(Stage::Verify, image.size());
  beginOperation();
  const LinkResult r = enableChip();
  if (!r) return linkFailure("Verify stopped at the start: " + r.failure, r);
  return verifyAfterEnable(*this, *stop, image, display);
}

wxString ZelmProgrammer::verifyFlash(const wxString& fileName, JobView* progressBar) {
  const StopBelongsToThisJob stopGuard{*stop};
  JobDisplay display(progressBar, repportWindow);
  beginOperation();
  const LinkResult r = enableChip();
  if (!r) return "Verify stopped at the start: " + r.failure;

  std::vector<unsigned char> image;
  JobResult failure;
  if (!readImageFile(fileName, image, failure)) {
    log(failure.text == "File not found" ? "File not found: " + fileName : failure.text, false);
    return failure.text;
  }
  display.stage(Stage::Verify, image.size());
  return verifyAfterEnable(*this, *stop, image, display).text;
}

JobResult ZelmProgrammer::readFlash(long count, JobView* progressBar, unsigned chipSize) {
  const StopBelongsToThisJob stopGuard{*stop};
  JobDisplay display(progressBar, repportWindow);
  EchoBlocks echo;
  const bool dump = count < 0;
  const wxString what = dump ? "Dump" : "Read";
  const auto linkStopped = [&](const wxString& where, const LinkResult& r) {
    display.append(echo.take());
    display.value(0);
    return linkFailure(what + " stopped at " + where + ": " + r.failure, r);
  };
  // Not a link failure: the adapter still answers, so it is released.
  const auto refused = [&](const wxString& why) {
    log(why, false);
    display.append(echo.take());
    display.value(0);
    resetPort();
    return jobResult(JobResult::Adapter, why);
  };

  // A count given is the stage's total from the start; the dump's comes with "b".
  if (!dump) display.stage(Stage::Read, static_cast<unsigned long>(count));
  beginOperation();
  LinkResult r = enableChip();
  if (!r) return linkStopped("the start", r);
  const wxLongLong startTime = wxGetLocalTimeMillis();

  long total = count;
  if (dump) {
    display.clear();
    display.append("Counting program size : ");
    r = sendSerialCommand("b", true, kCountReplyTimeoutMs);
    if (!r) return linkStopped("the size count", r);
    // A count of 6 or less reads nothing. More bytes than the chip holds
    // would read past its end, where the adapter's address wraps.
    const unsigned long reported = r.value;
    const unsigned long limit = chipSize != 0 ? chipSize : kCodeSpace;
    if (reported > limit + 6) {
      display.append(wxString::Format("%lu bytes.\n", reported - 6));
      return refused(
          chipSize != 0
              ? wxString::Format("Dump stopped: the adapter counts %lu bytes in use, the chip "
                                 "holds %u",
                                 reported - 6, chipSize)
              : wxString::Format(
                    "Dump stopped: the adapter counts %lu bytes in use, an 8051 holds at most %zu",
                    reported - 6, kCodeSpace));
    }
    total = static_cast<long>(reported) - 6;
    display.append(wxString::Format("%i bytes.\n", static_cast<int>(total)));
    display.stage(Stage::Read, total > 0 ? static_cast<unsigned long>(total) : 0);
  } else {
    display.clear();
    r = sendSerialCommand("w", true);
    if (!r) return linkStopped("the start", r);
  }
  display.range(total - 1);

  JobResult result;
  result.bytes.reserve(total > 0 ? static_cast<std::size_t>(total) : 0);
  long n = 0;
  for (; n < total && !stop->requested(); ++n) {
    const unsigned long address = static_cast<unsigned long>(n);
    r = sendSerialCommand("g", true);
    if (!r) {
      JobResult failed = linkStopped(at(address), r);
      failed.bytes = std::move(result.bytes);
      return failed;
    }
    if (r.value > 0xFF) {
      JobResult failed = refused(wxString::Format(
          "%s stopped at %s: the adapter answered %lu to \"g\", which is not a byte", what,
          at(address), r.value));
      failed.bytes = std::move(result.bytes);
      return failed;
    }
    result.bytes.push_back(static_cast<unsigned char>(r.value));
    if (EchoBlocks::startsRow(address)) {
      display.append(echo.take());
      display.value(address);
    }
    echo.add(static_cast<unsigned char>(r.value));
  }

  // The stop is answered once the adapter is released.
  const bool canceled = n < total;
  r = resetPort();
  if (!r) {
    JobResult failed = linkStopped("the end", r);
    failed.bytes = std::move(result.bytes);
    if (canceled) display.append("\n\nCanceled");
    return failed;
  }

  if (dump) {
    const wxLongLong endTime = wxGetLocalTimeMillis();
    const long seconds = ((endTime - startTime) / 1000).ToLong();
    const wxString summary = wxString::Format("%i bytes  Dumped. Time elapsed: %i sec. ",
                                              static_cast<int>(n), static_cast<int>(seconds));
    display.value(static_cast<unsigned long>(n));
    log(summary + "\n", false);
    display.append(echo.take());
    display.append("\n" + summary);
  } else {
    display.append(echo.take());
    display.value(0);
  }

  if (canceled) {
    display.append("\n\nCanceled");
    display.value(0);
    result.kind = JobResult::Canceled;
    result.text = "Canceled";
    return result;
  }
  result.kind = JobResult::Ok;
  result.text = "OK";
  return result;
}

void ZelmProgrammer::releaseAfterFailure() {
  const bool closeRun = writeRunOpen;
  writeRunOpen = false;
  if (!closeRun && !programmingMode) return;
  if (!link || !link->isOpen() || hungUp(*link)) {
    programmingMode = false;
    return;
  }
  log(closeRun ? "Releasing the adapter after the failure: \"w\", \"r\""
               : "Releasing the adapter after the failure: \"r\"",
      false);
  beginOperation();
  releasing = true;
  // Each once, whatever its reply: the failure that came first is the one reported.
  if (closeRun) sendSerialCommand("w", true, kReleaseReplyTimeoutMs);
  programmingMode = false;
  if (!hungUp(*link) && sendSerialCommand("r", true, kReleaseReplyTimeoutMs))
    log("Closing Parallel Port and making RESET LOW ", false);
  releasing = false;
}

wxString ZelmProgrammer::dumpFlash(const wxString& fileName, JobView* progressBar) {
  // The bytes go to a file beside the target, which takes the name only at
  // the end: a failed dump leaves the user's file as it was.
  AtomicFileWriter out;
  wxString error;
  if (!out.open(fileName, error)) {
    const StopBelongsToThisJob stopGuard{*stop};
    log(error, false);
    return error;
  }
  log("File opened for write: " + fileName, false);

  JobResult result = readFlash(-1, progressBar);
  if (result.kind != JobResult::Ok && result.kind != JobResult::Canceled) {
    out.abort();
    const wxString kept = " (" + fileName + " left as it was)";
    log("Dump not saved" + kept, false);
    return result.text + kept;
  }
  // A HEX name gets Intel HEX, as zelmprog's read writes it; any other the image.
  const std::string hex = hasHexExtension(fileName) ? toIntelHex(result.bytes) : std::string();
  const bool written = hex.empty() ? out.write(result.bytes.data(), result.bytes.size(), error)
                                   : out.write(hex.data(), hex.size(), error);
  if (!written || !out.commit(error)) {
    log(error, false);
    return error;
  }
  return result.text;
}
