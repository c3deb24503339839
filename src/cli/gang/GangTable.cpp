// SPDX-License-Identifier: GPL-3.0-or-later
#include "GangTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "ExitCode.h"
#include "FileIo.h"

namespace {

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string chipText(const GangRow& row) { return row.chip.empty() ? "-" : "AT" + row.chip; }

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

GangCounts countRows(const std::vector<GangRow>& rows) {
  GangCounts counts;
  for (const GangRow& row : rows) {
    ++counts.boards;
    if (row.ok())
      ++counts.ok;
    else
      ++counts.failed;
    if (row.code == kExitStopped) ++counts.stopped;
  }
  return counts;
}

int gangExitCode(const std::vector<GangRow>& rows, bool stoppedBySignal) {
  bool anyStopped = false;
  for (const GangRow& row : rows) anyStopped = anyStopped || row.code == kExitStopped;
  if (stoppedBySignal && anyStopped) return kExitStopped;
  if (rows.empty()) return stoppedBySignal ? kExitStopped : kExitOk;

  std::vector<const GangRow*> counted;
  for (const GangRow& row : rows)
    if (!row.stoppedByFailFast) counted.push_back(&row);
  if (counted.empty())
    for (const GangRow& row : rows) counted.push_back(&row);

  int ok = 0;
  std::set<int> codes;
  for (const GangRow* row : counted) {
    if (row->ok())
      ++ok;
    else
      codes.insert(row->code);
  }
  if (codes.empty()) return kExitOk;
  if (ok > 0 || codes.size() > 1) return kExitSomeFailed;
  return *codes.begin();
}

namespace {
// Nothing went wrong on that board: another one's failure (--fail-fast) or a
// signal ended its job.
bool stoppedRow(const GangRow& row) { return row.stoppedByFailFast || row.code == kExitStopped; }
}  // namespace

std::string resultText(const GangRow& row) {
  if (row.ok() || stoppedRow(row)) return resultWord(row);
  return "FAILED " + std::to_string(row.code);
}

std::string resultWord(const GangRow& row) {
  if (row.ok()) return "ok";
  return stoppedRow(row) ? "stopped" : "FAILED";
}

GangTableFormat::GangTableFormat(const std::vector<std::string>& shortPorts,
                                 const std::vector<std::string>& serials) {
  for (const std::string& p : shortPorts) portWidth = std::max(portWidth, p.size());
  for (const std::string& s : serials) serialWidth = std::max(serialWidth, s.size());
}

std::string GangTableFormat::header() const {
  // Beside the boards' numbers, the adapter's serial must not read as one of them.
  const char* adapter = numberColumn ? "USB serial" : "Serial";
  return "Slot  " + padded("Port", portWidth) + "  " +
         padded(adapter, numberColumn ? std::max(serialWidth, std::size_t{10}) : serialWidth) +
         "  " + padded("Chip", 9) + "  " + padded("Result", 10) + "    Bytes  Seconds  " +
         (numberColumn ? padded("Number", 12) + "  " : std::string()) + "Error\n";
}

std::string GangTableFormat::row(const GangRow& row) const {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%7lu  %7s", row.bytes, secondsText(row.seconds).c_str());
  char slot[16];
  std::snprintf(slot, sizeof slot, "%4d", row.slot);
  std::string line = std::string(slot) + "  " + padded(row.shortPort, portWidth) + "  " +
                     padded(row.serial.empty() ? "-" : row.serial,
                            numberColumn ? std::max(serialWidth, std::size_t{10}) : serialWidth) +
                     "  " + padded(chipText(row), 9) + "  " + padded(resultText(row), 10) + "  " +
                     numbers;
  if (numberColumn) {
    const std::string number =
        row.number.empty() ? "-" : row.number + (row.numberReused ? "*" : "");
    line += "  " + (row.error.empty() ? number : padded(number, 12));
  }
  if (!row.error.empty()) line += "  " + row.error;
  return line + "\n";
}

std::string GangTableFormat::legend(const std::vector<GangRow>& rows) const {
  if (!numberColumn) return std::string();
  for (const GangRow& row : rows)
    if (row.numberReused) return "* a number a failed board gave back, used again\n";
  return std::string();
}

std::string countsText(const GangCounts& counts) {
  std::string text = std::to_string(counts.boards) +
                     (counts.boards == 1 ? " board: " : " boards: ") + std::to_string(counts.ok) +
                     " ok, " + std::to_string(counts.failed) + " failed";
  if (counts.stopped > 0) text += " (" + std::to_string(counts.stopped) + " stopped)";
  return text;
}

namespace {
std::string reportTextOf(const std::string& reportFile, const std::vector<GangRow>& rows,
                         bool numbered, bool header);
}  // namespace

std::string reportText(const std::string& reportFile, const std::vector<GangRow>& rows) {
  return reportTextOf(reportFile, rows, false, true);
}

bool appendReport(const std::string& reportFile, const GangRow& row, bool numbered, bool first,
                  std::string& error) {
  const std::string text = reportTextOf(reportFile, {row}, numbered, first);
  if (first) {
    wxString why;
    if (writeFileAtomically(pathFromBytes(reportFile), text.data(), text.size(), why)) return true;
    error = utf8(why);
    return false;
  }
  const int fd = open(reportFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // One write per line: a crash leaves whole lines.
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n == static_cast<ssize_t>(text.size())) return true;
  error = n < 0 ? std::strerror(err) : std::string("written only in part");
  return false;
}

namespace {

std::string reportTextOf(const std::string& reportFile, const std::vector<GangRow>& rows,
                         bool numbered, bool header) {
  // A run with serial numbers adds its columns after those scripts already read.
  bool production = numbered;
  for (const GangRow& row : rows) production = production || !row.number.empty();
  // A station's lot adds its columns after those.
  bool lot = false;
  for (const GangRow& row : rows)
    lot = lot || !row.lot.empty() || !row.workOrder.empty() || !row.operatorName.empty();

  std::string text;
  if (endsWith(reportFile, ".jsonl")) {
    for (const GangRow& row : rows) {
      nlohmann::json j = {
          {"slot", row.slot},   {"port", row.port},          {"serial", row.serial},
          {"chip", row.chip},   {"result", resultWord(row)}, {"ok", row.ok()},
          {"code", row.code},   {"bytes", row.bytes},        {"seconds", row.seconds},
          {"error", row.error}, {"finished", row.finishedAt}};
      if (!row.crc32.empty() || production) {
        j["crc32"] = row.crc32;
        j["sum"] = row.byteSum;
      }
      if (production) j["number"] = row.number;
      if (lot) {
        j["lot"] = row.lot;
        j["work_order"] = row.workOrder;
        j["operator"] = row.operatorName;
      }
      text += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    return text;
  }
  if (header)
    text = std::string("slot,port,serial,chip,result,code,bytes,seconds,error,finished") +
           (production ? ",crc32,sum,number" : "") + (lot ? ",lot,work_order,operator" : "") +
           "\n";
  for (const GangRow& row : rows) {
    text += std::to_string(row.slot) + "," + csvField(row.port) + "," + csvField(row.serial) + "," +
            csvField(row.chip) + "," + resultWord(row) + "," + std::to_string(row.code) + "," +
            std::to_string(row.bytes) + "," + secondsText(row.seconds) + "," + csvField(row.error) +
            "," + row.finishedAt;
    if (production) text += "," + row.crc32 + "," + row.byteSum + "," + row.number;
    if (lot)
      text += "," + csvField(row.lot) + "," + csvField(row.workOrder) + "," +
              csvField(row.operatorName);
    text += "\n";
  }
  return text;
}

}  // namespace

bool reportWritable(const std::string& reportFile, std::string& error) {
  wxString why;
  AtomicFileWriter probe;
  if (!writableAsRegularFile(pathFromBytes(reportFile), why) ||
      !probe.open(pathFromBytes(reportFile), why)) {
    error = utf8(why);
    return false;
  }
  probe.abort();
  return true;
}

bool writeReport(const std::string& reportFile, const std::vector<GangRow>& rows,
                 std::string& error) {
  const std::string text = reportText(reportFile, rows);
  wxString why;
  if (!writeFileAtomically(pathFromBytes(reportFile), text.data(), text.size(), why)) {
    error = utf8(why);
    return false;
  }
  return true;
}
