#include "FileIo.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

std::string pathBytes(const wxString& path) {
  const wxCharBuffer bytes = path.fn_str();
  if (bytes.data()) return std::string(bytes.data(), bytes.length());
  return std::string(path.utf8_str());
}

wxString errnoText(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  return wxString::FromUTF8(strerror_r(err, buffer, sizeof buffer));
}

namespace {

// The name of the group that owns `path`, or "dialout", Debian's group for serial ports.
wxString owningGroup(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "dialout";
  group entry;
  group* found = nullptr;
  std::vector<char> buffer(4096);
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      std::strcmp(found->gr_name, "root") == 0)
    return "dialout";
  return wxString::FromUTF8(found->gr_name);
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

wxString openFailureText(const wxString& what, const std::string& path, int err) {
  wxString text = "Could not open " + what + ": " + errnoText(err);
  if (err == EACCES || err == EPERM) {
    const wxString groupName = owningGroup(path);
    text += ". Only members of the group " + groupName + " may use it: run \"sudo usermod -aG " +
            groupName + " $USER\", then log out and in again";
  }
  return text;
}

bool readRegularFile(const wxString& path, std::string& bytes, std::size_t maxBytes,
                     wxString& error, int* errOut) {
  const std::string name = pathBytes(path);
  const auto fail = [&](int err, const wxString& why) {
    if (errOut) *errOut = err;
    error = why;
    return false;
  };
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    const int err = errno;
    return fail(err, "Could not read " + path + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode))
    return fail(EINVAL, "Could not read " + path + ": it is " + fileKind(st.st_mode) +
                            ", not a regular file");
  // O_NONBLOCK: should the name be swapped for a FIFO after the check, open
  // still returns, and fstat below refuses it.
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return fail(err, "Could not read " + path + ": " + errnoText(err));
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(EINVAL, "Could not read " + path + ": not a regular file");
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    close(fd);
    return fail(EFBIG,
                wxString::Format("Could not read %s: %llu bytes, more than the %zu taken", path,
                                 static_cast<unsigned long long>(st.st_size), maxBytes));
  }
  bytes.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  char chunk[4096];
  for (;;) {
    // Straight into the string; the chunk only finds the end, or what the file grew by.
    const bool full = got == bytes.size();
    const ssize_t n =
        full ? read(fd, chunk, sizeof chunk) : read(fd, &bytes[got], bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      bytes.clear();
      return fail(err, "Could not read " + path + ": " + errnoText(err));
    }
    if (full) bytes.append(chunk, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > maxBytes) {
      close(fd);
      bytes.clear();
      return fail(EFBIG, wxString::Format("Could not read %s: more than the %zu bytes taken", path,
                                          maxBytes));
    }
  }
  bytes.resize(got);
  close(fd);
  return true;
}

bool writableAsRegularFile(const wxString& path, wxString& error) {
  struct stat st;
  if (stat(pathBytes(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  error = path + " is " + fileKind(st.st_mode) + ", not a regular file";
  return false;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

bool AtomicFileWriter::open(const wxString& target, wxString& error) {
  abort();
  targetName = target;
  targetPath = pathBytes(target);
  if (!writableAsRegularFile(target, error)) return false;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    tempPath = targetPath + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // 0666 less the umask, as for any file we create.
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return true;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  tempPath.clear();
  error = "File could not be created " + target + ": " + errnoText(err);
  return false;
}

bool AtomicFileWriter::write(const void* data, std::size_t size, wxString& error) {
  const unsigned char* next = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "Could not write " + targetName + ": " + errnoText(errno);
      return false;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFileWriter::commit(wxString& error) {
  if (fd < 0) {
    error = "Could not write " + targetName + ": not open";
    return false;
  }
  const int closed = close(fd);
  const int closeErr = errno;
  fd = -1;
  if (closed != 0) {
    error = "Could not write " + targetName + ": " + errnoText(closeErr);
    abort();
    return false;
  }
  if (rename(tempPath.c_str(), targetPath.c_str()) != 0) {
    error = "File could not be created " + targetName + ": " + errnoText(errno);
    abort();
    return false;
  }
  tempPath.clear();
  return true;
}

void AtomicFileWriter::abort() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (!tempPath.empty()) unlink(tempPath.c_str());
  tempPath.clear();
}

bool writeFileAtomically(const wxString& target, const void* data, std::size_t size,
                         wxString& error) {
  AtomicFileWriter writer;
  return writer.open(target, error) && writer.write(data, size, error) && writer.commit(error);
}
