// HEX conversion: the load job turns an Intel HEX file into the image beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "HexReader.h"
#include "ZelmProgrammer.h"

namespace {

// Gauge updates while parsing: enough to see it move, few enough that the GUI
// thread is not flooded.
constexpr std::size_t kProgressUpdates = 64;

// The text of the largest image is a few MiB even in one-byte records; a
// file far past that was picked by mistake and is not read into memory.
constexpr std::size_t kMaxHexFileSize = 64u << 20;

// Reads a whole file into `text`; false with errno set when it cannot (EFBIG
// past kMaxHexFileSize).
bool readWholeFile(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool statted = fstat(fd, &st) == 0;
  if (!statted || S_ISDIR(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kMaxHexFileSize) {
    const int err = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EFBIG;
    close(fd);
    errno = err;
    return false;
  }
  // Straight into the string; the stack buffer only finds the end of the
  // file, or takes what it grew by since fstat.
  text.assign(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t got = 0;
  char chunk[4096];
  for (;;) {
    const bool full = got == text.size();
    const ssize_t n =
        full ? read(fd, chunk, sizeof chunk) : read(fd, &text[got], text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (full) text.append(chunk, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > kMaxHexFileSize) {
      close(fd);
      errno = EFBIG;
      return false;
    }
  }
  text.resize(got);
  close(fd);
  return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A new file beside `image` that nobody else uses; -1 with errno set when none
// can be made. The mode is 0666 less the umask, as for any file we create.
int createTempBeside(const std::string& image, std::string& tempPath) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    tempPath = image + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

wxString imageNameFor(const wxString& path) {
  if (path.length() < 4) return path + ".bin";
  return path.Left(path.length() - 4) + ".bin";
}

wxString ZelmProgrammer::readAndConvertFile(const wxString& fileName, JobView* progressBar) {
  log("********** readAndConvertFile ****************", false);
  const wxString imageName = imageNameFor(fileName);
  const std::string hexPath = pathBytes(fileName);
  const std::string binPath = pathBytes(imageName);

  struct stat hexStat;
  const bool hexStatted = stat(hexPath.c_str(), &hexStat) == 0;
  long long range = 0;
  if (hexStatted && hexStat.st_size > 0) range = std::min<long long>(hexStat.st_size - 1, INT_MAX);
  if (progressBar) progressBar->setProgressRange(static_cast<int>(range));

  log("Hex file loaded to convert", false);
  log("Hex File " + fileName, false);
  log("Bin File " + imageName, false);

  // Every way out after this point leaves the gauge at 0.
  auto finish = [&](const wxString& result) {
    if (progressBar) progressBar->setProgressValue(0);
    return result;
  };

  std::string text;
  if (!readWholeFile(hexPath.c_str(), text)) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      log("File not found: " + fileName, false);
      return finish("File not found: " + fileName);
    }
    const wxString why = "Could not read " + fileName + ": " + errnoText(err);
    log(why, false);
    return finish(why);
  }

  // An image from an earlier load must not outlive a failed one: whatever
  // stops this conversion also removes it (unlink, so a directory of that name
  // is never touched).
  auto failed = [&](const wxString& why) {
    log(why, false);
    unlink(binPath.c_str());
    return finish(why);
  };
  auto notCreated = [&](int err) {
    log("File could not be created ", false);
    unlink(binPath.c_str());
    return finish("File could not be created " + imageName + ": " + errnoText(err));
  };

  // The new image goes to a file beside the old one and replaces it only when
  // complete, so a full disk or a bad record never leaves half an image.
  struct stat binStat;
  if (stat(binPath.c_str(), &binStat) == 0) {
    // A name that ends in ".bin" already names its own image: replacing or
    // removing that would destroy the input.
    if (hexStatted && binStat.st_dev == hexStat.st_dev && binStat.st_ino == hexStat.st_ino) {
      const wxString why = "HEX file and image are the same file: " + fileName;
      log(why, false);
      return finish(why);
    }
    if (S_ISDIR(binStat.st_mode)) return notCreated(EISDIR);
  }
  std::string tempPath;
  const int out = createTempBeside(binPath, tempPath);
  if (out < 0) return notCreated(errno);
  log("File opened for write: " + imageName, false);

  const std::size_t step = std::max<std::size_t>(text.size() / kProgressUpdates, 1);
  std::size_t nextUpdate = step;
  const HexImage image = parseIntelHex(text.data(), text.size(), [&](std::size_t consumed) {
    if (!progressBar || consumed < nextUpdate) return;
    progressBar->setProgressValue(static_cast<int>(std::min<long long>(consumed, range)));
    nextUpdate = consumed + step;
  });

  if (!image.ok) {
    close(out);
    unlink(tempPath.c_str());
    return failed("HEX error in " + wxFileName(fileName).GetFullName() + " " +
                  wxString::FromUTF8(image.error));
  }

  const bool written = writeAll(out, image.bytes.data(), image.bytes.size());
  const int writeErr = errno;
  if (close(out) != 0 || !written) {
    const int err = written ? errno : writeErr;
    unlink(tempPath.c_str());
    return failed("Could not write " + imageName + ": " + errnoText(err));
  }
  // The old image goes first: ext4 flushes a file renamed over another one
  // to disk then and there, which costs more than the whole conversion.
  unlink(binPath.c_str());
  if (rename(tempPath.c_str(), binPath.c_str()) != 0) {
    const int err = errno;
    unlink(tempPath.c_str());
    return notCreated(err);
  }

  log(wxString::Format("ProgramSize %ld \nAdressHigh %ld ", image.programSize, image.adressHigh),
      false);
  return finish("OK");
}
