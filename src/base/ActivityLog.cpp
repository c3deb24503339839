// SPDX-License-Identifier: GPL-3.0-or-later
#include "ActivityLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "FileIo.h"

const char* const kLogFileName = "log.txt";

namespace {

// One log file: the lock its writers take, so that the entries of one log
// go one at a time while boards writing logs of their own never wait.
struct LogFile {
  std::mutex mutex;
  // Under mutex: a failed write was reported.
  bool failureReported = false;
};

std::atomic<LogFailureHandler> failureHandler{nullptr};

// Under the log's mutex.
void writeFailed(LogFile& log, const std::string& path, int err) {
  if (err == 0 || log.failureReported) return;
  log.failureReported = true;
  if (const LogFailureHandler handler = failureHandler.load()) handler(path, err);
}

// Held only to find or add an entry below, never during a write.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// wxDateTime's conversions go through the C library's time-zone state
// (mktime and strftime call tzset) and wx's own cached offset, neither made
// for several threads at once: every log's stamp is taken under this lock,
// held for microseconds and never during a file's read or write.
std::mutex& stampMutex() {
  static std::mutex m;
  return m;
}

std::string stampNow() {
  std::lock_guard<std::mutex> lock(stampMutex());
  return toLatin1(logTimeStamp(wxDateTime::Now()));
}

// The logs written so far, by file (logKey); kept for the process's life.
std::map<std::string, std::unique_ptr<LogFile>>& logFiles() {
  static std::map<std::string, std::unique_ptr<LogFile>> files;
  return files;
}

// The logs opened by openAppendedLog, by the name they were opened under,
// with their descriptors, which stay open until the process ends.
struct AppendedLog {
  LogFile* file;
  int fd;
};
std::map<std::string, AppendedLog>& appendedLogs() {
  static std::map<std::string, AppendedLog> logs;
  return logs;
}

// The file a log name stands for: its folder's device and inode, and its
// base name. Two names of one file ("log.txt" in the working folder and its
// full path) share one lock; a rewrite replaces the file, never its folder.
std::string logKey(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
         (slash == std::string::npos ? path : path.substr(slash + 1));
}

// Under registryMutex.
LogFile& logFileLocked(const std::string& path) {
  std::unique_ptr<LogFile>& file = logFiles()[logKey(path)];
  if (!file) file = std::make_unique<LogFile>();
  return *file;
}

int writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A line ends at LF, CR LF or a lone CR.
void splitLines(const std::string& text, std::vector<std::string>& lines) {
  std::string line;
  bool open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
}

}  // namespace

wxString logTimeStamp(const wxDateTime& when) { return when.Format("%d-%m-%Y %H:%M:%S"); }

std::string toLatin1(const wxString& text) {
  std::string out;
  out.reserve(text.length());
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wxUniChar::value_type code = (*it).GetValue();
    out += code <= 0xFF ? static_cast<char>(code) : '?';
  }
  return out;
}

wxString fromLatin1(const std::string& bytes) {
  wxString out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) out += wxUniChar(static_cast<unsigned>(byte));
  return out;
}

void writeLogEntry(const wxString& logline, bool clear) {
  writeLogEntryTo(kLogFileName, logline, clear);
}

void writeLogEntryTo(const std::string& path, const wxString& logline, bool clear) {
  LogFile* log;
  int appendedFd = -1;
  {
    std::lock_guard<std::mutex> registry(registryMutex());
    const auto appended = appendedLogs().find(path);
    if (appended != appendedLogs().end()) {
      log = appended->second.file;
      appendedFd = appended->second.fd;
    } else {
      log = &logFileLocked(path);
    }
  }
  // The stamp is taken under the lock too, so entries land in the order of their stamps.
  std::lock_guard<std::mutex> lock(log->mutex);
  const std::string entry = stampNow() + toLatin1(" >>> " + logline);
  if (appendedFd >= 0) {
    std::vector<std::string> entryLines;
    splitLines(entry, entryLines);
    std::string text;
    for (const std::string& line : entryLines) text += line + "\r\n";
    writeFailed(*log, path, writeAll(appendedFd, text));
    return;
  }
  std::vector<std::string> lines;
  if (!clear) {
    std::string old;
    // A log that cannot be read (a FIFO, a directory, no permission) is left
    // as it stands: rewriting it would lose what it holds.
    const int err = readRegularFileBytes(path, old, old.max_size());
    if (err != 0 && err != ENOENT) {
      writeFailed(*log, path, err);
      return;
    }
    splitLines(old, lines);
  }
  splitLines(entry, lines);

  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }

  // Written beside the log and put in its place in one step, so a failed
  // write leaves the old log whole; no forced flush, which would cost a job
  // that logs as it ends (a stop) a good part of a millisecond per entry.
  AtomicFile file;
  int err = file.open(path);
  if (err == 0) err = file.write(text.data(), text.size());
  if (err == 0) err = file.commit();
  writeFailed(*log, path, err);
}

void setLogFailureHandler(LogFailureHandler handler) { failureHandler.store(handler); }

int openAppendedLog(const std::string& path, mode_t* kind) {
  std::lock_guard<std::mutex> registry(registryMutex());
  if (appendedLogs().count(path)) return 0;
  // Anything but a file or a character device (a terminal, /dev/null) is no
  // place for a log; a FIFO would also wait for a reader at open.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    if (kind) *kind = st.st_mode;
    return EINVAL;
  }
  // O_NONBLOCK: should the name become a FIFO after the check, open still returns.
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return errno;
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))) {
    if (kind) *kind = st.st_mode;
    close(fd);
    return EINVAL;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  appendedLogs()[path] = AppendedLog{&logFileLocked(path), fd};
  return 0;
}
