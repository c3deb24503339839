// SPDX-License-Identifier: GPL-3.0-or-later
#include "ActivityLog.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "FileIo.h"

const char* const kLogFileName = "log.txt";

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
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

void writeLogEntry(const wxString& logline, bool clear) { writeLogEntryTo(kLogFileName, logline, clear); }

void writeLogEntryTo(const std::string& path, const wxString& logline, bool clear) {
  // The stamp is taken under the lock too, so entries land in the order of their stamps.
  std::lock_guard<std::mutex> lock(logMutex());
  const std::string entry = toLatin1(logTimeStamp(wxDateTime::Now()) + " >>> " + logline);
  std::vector<std::string> lines;
  if (!clear) {
    std::string old;
    // A log that cannot be read (a FIFO, a directory, no permission) is left
    // as it stands: rewriting it would lose what it holds.
    const int err = readRegularFileBytes(path, old, old.max_size());
    if (err != 0 && err != ENOENT) return;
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
  if (file.open(path) != 0 || file.write(text.data(), text.size()) != 0) return;
  file.commit();
}
