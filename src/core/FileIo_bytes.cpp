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

int AtomicFile::open(const std::string& target) {
  abort();
  targetPath = target;
  keepMode = false;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    // Replace the file a link points to, not the link.
    if (S_ISLNK(st.st_mode)) {
      char* real = realpath(target.c_str(), nullptr);
      if (real) {
        targetPath = real;
        std::free(real);
      }
    }
    if (stat(targetPath.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return EINVAL;
      keepMode = true;
      mode = st.st_mode & 07777;
    }
  }
  static std::atomic<unsigned> counter{0};
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    tempPath = targetPath + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // 0666 less the umask, as for any file we create.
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
  if (keepMode) fchmod(fd, mode);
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
  if (!tempPath.empty()) unlink(tempPath.c_str());
  tempPath.clear();
}
