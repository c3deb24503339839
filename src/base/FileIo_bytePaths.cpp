// SPDX-License-Identifier: GPL-3.0-or-later
// File helpers on byte paths: no wxWidgets here, so that the converter
// command (bench_hex2bin) links them without the library.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "FileIo.h"

const char* fileKindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

int readRegularFileBytes(const std::string& path, std::string& bytes, std::size_t maxBytes,
                         FileReadInfo* info, bool prefix) {
  bytes.clear();
  FileReadInfo seen;
  const auto done = [&](int err) {
    if (info) *info = seen;
    if (err != 0) bytes.clear();
    return err;
  };
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return done(errno);
  seen.mode = st.st_mode;
  seen.size = static_cast<unsigned long long>(st.st_size);
  if (!S_ISREG(st.st_mode)) return done(EINVAL);
  if (!prefix && seen.size > maxBytes) return done(EFBIG);
  // O_NONBLOCK: should the name be swapped for a FIFO after the check, open
  // still returns, and fstat below refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return done(errno);
  const auto closeWith = [&](int err) {
    close(fd);
    return done(err);
  };
  if (fstat(fd, &st) != 0) return closeWith(errno);
  seen.mode = st.st_mode;
  seen.size = static_cast<unsigned long long>(st.st_size);
  if (!S_ISREG(st.st_mode)) return closeWith(EINVAL);
  if (!prefix && seen.size > maxBytes) return closeWith(EFBIG);

  // Straight into the string; the chunk only finds the end, or what the file
  // grew by since fstat.
  bytes.assign(static_cast<std::size_t>(std::min<unsigned long long>(seen.size, maxBytes)), '\0');
  std::size_t got = 0;
  char chunk[4096];
  for (;;) {
    const bool full = got == bytes.size();
    if (full && prefix && got == maxBytes) break;
    const std::size_t room = prefix ? std::min(sizeof chunk, maxBytes - got) : sizeof chunk;
    const ssize_t n = full ? read(fd, chunk, room) : read(fd, &bytes[got], bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeWith(errno);
    }
    if (full) bytes.append(chunk, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > maxBytes) {
      seen.size = got;
      return closeWith(EFBIG);
    }
  }
  bytes.resize(got);
  close(fd);
  return done(0);
}

std::string shownName(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto escape = [&](unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  };
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F)
        escape(lead);
      else
        out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // One UTF-8 sequence, shortest form, no surrogate, at most U+10FFFF.
    std::size_t length = 0;
    unsigned long code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    if (valid)
      valid = !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
              !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
    // C1 control characters are as unprintable as C0 ones.
    if (valid && code >= 0x80 && code <= 0x9F) {
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(bytes[i + k]));
      i += length;
    } else if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      escape(lead);
      ++i;
    }
  }
  return out;
}

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name with its folder resolved (realpath), the last part as it stands.
std::string resolvedName(const std::string& path) {
  char* real = realpath(folderOf(path).c_str(), nullptr);
  if (!real) return path;
  std::string folder = real;
  std::free(real);
  if (folder != "/") folder += '/';
  return folder + baseOf(path);
}

}  // namespace

std::string followLinks(const std::string& path) {
  std::string current = path;
  // As many hops as the kernel follows (MAXSYMLINKS); a loop ends there.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(current.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return current;
    target.resize(static_cast<std::size_t>(n));
    if (target[0] != '/') {
      const std::size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = target;
  }
  return current;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa, sb;
  const bool hasA = stat(a.c_str(), &sa) == 0;
  const bool hasB = stat(b.c_str(), &sb) == 0;
  if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (hasA != hasB) return false;
  return resolvedName(followLinks(a)) == resolvedName(followLinks(b));
}

int AtomicFile::open(const std::string& target) {
  abort();
  // Write where a link points (even a link to nothing yet), so the link stays.
  targetPath = followLinks(target);
  keepMode = false;
  struct stat st;
  // Still a link after every hop the kernel would take: a loop, which
  // must not be replaced by a file.
  if (lstat(targetPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      stat(targetPath.c_str(), &st) != 0 && errno == ELOOP)
    return ELOOP;
  if (stat(targetPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return EINVAL;
    keepMode = true;
    mode = st.st_mode & 07777;
    owner = st.st_uid;
    group = st.st_gid;
  }
  // 0666 less the umask, as for any file we create. No name until commit():
  // a run killed before then leaves nothing in the folder.
  const std::string folder = folderOf(targetPath);
  fd = ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd >= 0) {
    unnamed = true;
    return 0;
  }
  int err = errno;
  // Only a file system without O_TMPFILE gets a named temporary file.
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS) return err;
  unnamed = false;
  static std::atomic<unsigned> counter{0};
  err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    // A short name, whatever the length of the target's.
    tempPath = folder + "/.zelm" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = fd >= 0 ? 0 : errno;
  }
  if (err != 0) tempPath.clear();
  return err;
}

int AtomicFile::write(const void* data, std::size_t size) {
  if (fd < 0) return EBADF;
  const unsigned char* next = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int AtomicFile::commit() {
  if (fd < 0) return EBADF;
  if (keepMode) {
    // Root writing into a user's file leaves it the user's; anyone else
    // cannot give a file away, and keeps at least the mode.
    if (owner != geteuid() || group != getegid()) (void)fchown(fd, owner, group);
    fchmod(fd, mode);
  }
  if (unnamed) {
    // The file's first name, short and unique in the folder; the rename below follows at once.
    static std::atomic<unsigned> counter{0};
    const std::string folder = folderOf(targetPath);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      tempPath = folder + "/.zelm" + std::to_string(getpid()) + "-" + std::to_string(counter++);
      err = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0
                ? 0
                : errno;
      // Without /proc, root can still name the file by its descriptor.
      if (err == ENOENT)
        err = linkat(fd, "", AT_FDCWD, tempPath.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    unnamed = false;
    if (err != 0) {
      tempPath.clear();
      abort();
      return err;
    }
  }
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) {
    const int err = errno;
    abort();
    return err;
  }
  int err = 0;
  if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, targetPath.c_str(), RENAME_EXCHANGE) == 0) {
    // The temporary name now holds the old file. Should the target have
    // become something else since open (a directory), swap it back.
    if (unlink(tempPath.c_str()) == 0 || errno == ENOENT) {
      tempPath.clear();
      return 0;
    }
    err = errno;
    renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, targetPath.c_str(), RENAME_EXCHANGE);
  } else if (errno == ENOENT || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // No file to swap with (or no exchange on this file system): a plain
    // rename, which replaces whatever has appeared meanwhile in one step.
    if (rename(tempPath.c_str(), targetPath.c_str()) == 0) {
      tempPath.clear();
      return 0;
    }
    err = errno;
  } else {
    err = errno;
  }
  abort();
  return err;
}

void AtomicFile::abort() {
  if (fd >= 0) close(fd);
  fd = -1;
  unnamed = false;
  if (!tempPath.empty()) unlink(tempPath.c_str());
  tempPath.clear();
}

bool readWholeFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                   std::string& error) {
  FileReadInfo info;
  const int err = readRegularFileBytes(path, bytes, maxBytes, &info);
  if (err == 0) return true;
  if (err == EINVAL) {
    const std::string kind = fileKindText(info.mode);
    error = "Could not read " + path +
            (kind == "not a regular file" ? ": not a regular file"
                                          : ": it is " + kind + ", not a regular file");
  } else if (err == EFBIG) {
    error = "Could not read " + path + ": " + std::to_string(info.size) + " bytes, more than the " +
            std::to_string(maxBytes) + " taken";
  } else {
    error = "Could not read " + path + ": " + std::strerror(err);
  }
  return false;
}
