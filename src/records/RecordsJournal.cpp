// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordsJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RecordsColumns.h"

namespace {

constexpr const char* kTag = "zelm-journal-1";

// One field: tab, line feed and backslash escaped, so a line holds one entry.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      out.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::int64_t toInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The location as one database is named however it was written: a file by
// its real path, a URL as given without its password.
std::string canonicalLocation(const std::string& location) {
  if (isPostgresUrl(location)) return shownLocation(location);
  char real[PATH_MAX];
  if (realpath(location.c_str(), real)) return real;
  return location;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The journal is locked while it is appended to or replayed: two runs on one
// database take turns.
class Locked {
 public:
  Locked(const std::string& path, int flags) {
    // A replay that replaced or removed the file while this one waited for
    // the lock: the name now means another file, or none.
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
      if (fd < 0) return;
      struct stat held, named;
      if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        return;
      ::close(fd);
      fd = -1;
    }
  }
  ~Locked() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A line without its end was cut short by a crash while being written:
    // its board's outcome was never shown as held, so it is dropped.
    if (end == std::string::npos) break;
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string recordsDataFolder() {
  const std::string path = defaultRecordsPath();
  return path.substr(0, path.rfind('/'));
}

RecordsJournal::RecordsJournal(const std::string& location) {
  char name[64];
  std::snprintf(name, sizeof name, "/journal-%016llx.log",
                static_cast<unsigned long long>(fnv1a(canonicalLocation(location))));
  file = recordsDataFolder() + name;
}

// startMs, hasBoardCrc, bytes, lot, workOrder, operatorName: after the steps
// (then the columns of schemas after 5, from the records table).
constexpr std::size_t kExtraFields = 6;

std::string RecordsJournal::encode(const BoardRecord& r, const SerialTicket* t) {
  std::vector<std::string> f = {kTag,
                                r.journalId,
                                std::to_string(r.timeMs),
                                r.host,
                                r.user,
                                r.version,
                                r.command,
                                r.port,
                                r.adapterSerial,
                                r.chip,
                                r.signature,
                                r.fileName,
                                std::to_string(r.fileSize),
                                std::to_string(r.imageCrc32),
                                r.imageSha256,
                                std::to_string(r.boardCrc32),
                                r.hasSerial ? "1" : "0",
                                r.serialSeries,
                                std::to_string(r.serialNumber),
                                r.serialValue,
                                r.serialReused ? "1" : "0",
                                r.serialState,
                                r.passed ? "1" : "0",
                                r.failure,
                                std::to_string(r.exitCode),
                                r.error,
                                t ? "1" : "0",
                                t ? t->product : "",
                                t ? t->series : "",
                                t ? std::to_string(t->number) : "0",
                                t ? t->value : "",
                                t && t->reused ? "1" : "0",
                                t && t->bytesSent ? "1" : "0",
                                std::to_string(r.steps.size())};
  for (const BoardStep& s : r.steps) {
    f.push_back(s.name);
    f.push_back(s.passed ? "1" : "0");
    f.push_back(std::to_string(s.durationMs));
  }
  // Fields added after the first journals; a line without them is still read.
  f.push_back(r.startMs ? std::to_string(*r.startMs) : "");
  f.push_back(r.hasBoardCrc ? "1" : "0");
  f.push_back(r.bytes ? std::to_string(*r.bytes) : "");
  f.push_back(r.lot);
  f.push_back(r.workOrder);
  f.push_back(r.operatorName);
  // The record's columns added later still, in the table's order.
  for (std::string& later : journalLaterFields(r)) f.push_back(std::move(later));
  std::string line;
  for (std::size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + escaped(f[i]);
  return line + "\n";
}

bool RecordsJournal::decode(const std::string& line, BoardRecord& r, bool& hasTicket,
                            SerialTicket& t) {
  const std::vector<std::string> f = fields(line);
  if (f.size() < 34 || f[0] != kTag) return false;
  std::size_t i = 1;
  r = BoardRecord{};
  r.journalId = f[i++];
  r.timeMs = toInt(f[i++]);
  r.host = f[i++];
  r.user = f[i++];
  r.version = f[i++];
  r.command = f[i++];
  r.port = f[i++];
  r.adapterSerial = f[i++];
  r.chip = f[i++];
  r.signature = f[i++];
  r.fileName = f[i++];
  r.fileSize = toInt(f[i++]);
  r.imageCrc32 = static_cast<std::uint32_t>(toInt(f[i++]));
  r.imageSha256 = f[i++];
  r.boardCrc32 = static_cast<std::uint32_t>(toInt(f[i++]));
  r.hasSerial = f[i++] == "1";
  r.serialSeries = f[i++];
  r.serialNumber = toInt(f[i++]);
  r.serialValue = f[i++];
  r.serialReused = f[i++] == "1";
  r.serialState = f[i++];
  r.passed = f[i++] == "1";
  r.failure = f[i++];
  r.exitCode = static_cast<int>(toInt(f[i++]));
  r.error = f[i++];
  hasTicket = f[i++] == "1";
  t = SerialTicket{};
  t.product = f[i++];
  t.series = f[i++];
  t.number = toInt(f[i++]);
  t.value = f[i++];
  t.reused = f[i++] == "1";
  t.bytesSent = f[i++] == "1";
  const std::int64_t steps = toInt(f[i++]);
  if (steps < 0) return false;
  const std::size_t stepsEnd = i + 3 * static_cast<std::size_t>(steps);
  // A line of an older program has fewer of the later columns, or none.
  const bool extended = f.size() >= stepsEnd + kExtraFields &&
                        f.size() <= stepsEnd + kExtraFields + journalLaterFieldCount();
  if (f.size() != stepsEnd && !extended) return false;
  for (std::int64_t k = 0; k < steps; ++k) {
    BoardStep s;
    s.name = f[i++];
    s.passed = f[i++] == "1";
    s.durationMs = toInt(f[i++]);
    r.steps.push_back(s);
  }
  if (extended) {
    if (!f[i].empty()) r.startMs = toInt(f[i]);
    ++i;
    r.hasBoardCrc = f[i++] == "1";
    if (!f[i].empty()) r.bytes = toInt(f[i]);
    ++i;
    r.lot = f[i++];
    r.workOrder = f[i++];
    r.operatorName = f[i++];
    readJournalLaterFields(
        std::vector<std::string>(f.begin() + static_cast<std::ptrdiff_t>(i), f.end()), r);
  }
  return !r.journalId.empty();
}

bool RecordsJournal::hold(BoardRecord& record, const SerialTicket* ticket, std::string& error) {
  static std::atomic<unsigned> counter{0};
  if (record.journalId.empty()) {
    char id[128];
    std::snprintf(id, sizeof id, "%s:%ld:%lld:%u", hostName().c_str(), static_cast<long>(getpid()),
                  static_cast<long long>(nowUtcMs()), counter.fetch_add(1));
    record.journalId = id;
  }
  const std::string folder = recordsDataFolder();
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) break;
    if (slash == std::string::npos) break;
  }
  Locked journal(file, O_RDWR | O_CREAT | O_APPEND);
  if (journal.fd < 0) {
    error = "the local journal " + file + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  // After a line cut short by a crash, the new entry starts a line of its own.
  std::string line = encode(record, ticket);
  const off_t size = lseek(journal.fd, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && pread(journal.fd, &last, 1, size - 1) == 1 && last != '\n') line = "\n" + line;
  if (!writeAll(journal.fd, line) || fsync(journal.fd) != 0) {
    error = "the local journal " + file + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::size_t RecordsJournal::held() const {
  Locked journal(file, O_RDONLY);
  if (journal.fd < 0) return 0;
  return linesOf(readAll(journal.fd)).size();
}

RecordsJournal::Replay RecordsJournal::replay(RecordsStore& store) {
  Replay result;
  Locked journal(file, O_RDWR);
  if (journal.fd < 0) return result;  // nothing held
  const std::vector<std::string> lines = linesOf(readAll(journal.fd));
  std::string keep;
  for (const std::string& line : lines) {
    BoardRecord record;
    SerialTicket ticket;
    bool hasTicket = false;
    if (!decode(line, record, hasTicket, ticket)) {
      // Not ours to drop: kept for a person to look at.
      keep += line + "\n";
      ++result.left;
      if (result.error.empty()) result.error = "an entry of " + file + " cannot be read";
      continue;
    }
    const StoreResult written = store.writeRecord(record, hasTicket ? &ticket : nullptr);
    if (written) {
      ++result.written;
    } else {
      keep += line + "\n";
      ++result.left;
      if (result.error.empty()) result.error = written.error;
    }
  }
  if (result.written == 0) return result;
  if (keep.empty()) {
    unlink(file.c_str());
    return result;
  }
  // The entries left replace the file in one step.
  const std::string temp = file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !writeAll(fd, keep) || fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    unlink(temp.c_str());
    // The old file still holds every entry; those written are not written twice.
    return result;
  }
  ::close(fd);
  rename(temp.c_str(), file.c_str());
  return result;
}
