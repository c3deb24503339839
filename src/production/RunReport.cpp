// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunReport.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "ExitCode.h"
#include "FileIo.h"
#include "StringHelpers.h"
#include "WxStrings.h"

namespace {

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

std::string reportTime() {
  const time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

BoardCounts countRows(const std::vector<BoardRow>& rows) {
  BoardCounts counts;
  for (const BoardRow& row : rows) {
    ++counts.boards;
    if (row.ok())
      ++counts.ok;
    else
      ++counts.failed;
    if (row.code == kExitStopped) ++counts.stopped;
  }
  return counts;
}

int gangExitCode(const std::vector<BoardRow>& rows, bool stoppedBySignal) {
  bool anyStopped = false;
  for (const BoardRow& row : rows) anyStopped = anyStopped || row.code == kExitStopped;
  if (stoppedBySignal && anyStopped) return kExitStopped;
  if (rows.empty()) return stoppedBySignal ? kExitStopped : kExitOk;

  std::vector<const BoardRow*> counted;
  for (const BoardRow& row : rows)
    if (!row.stoppedByFailFast) counted.push_back(&row);
  if (counted.empty())
    for (const BoardRow& row : rows) counted.push_back(&row);

  int ok = 0;
  std::set<int> codes;
  for (const BoardRow* row : counted) {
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
bool stoppedRow(const BoardRow& row) { return row.stoppedByFailFast || row.code == kExitStopped; }
}  // namespace

std::string resultText(const BoardRow& row) {
  if (row.ok() || stoppedRow(row)) return resultWord(row);
  return "FAILED " + std::to_string(row.code);
}

std::string resultWord(const BoardRow& row) {
  if (row.ok()) return "ok";
  return stoppedRow(row) ? "stopped" : "FAILED";
}

namespace {
std::string reportTextOf(const std::string& reportFile, const std::vector<BoardRow>& rows,
                         bool numbered, bool header);
}  // namespace

std::string reportText(const std::string& reportFile, const std::vector<BoardRow>& rows) {
  return reportTextOf(reportFile, rows, false, true);
}

bool appendReport(const std::string& reportFile, const BoardRow& row, bool numbered, bool first,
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

std::string reportTextOf(const std::string& reportFile, const std::vector<BoardRow>& rows,
                         bool numbered, bool header) {
  // A run with serial numbers adds its columns after those scripts already read.
  bool production = numbered;
  for (const BoardRow& row : rows) production = production || !row.number.empty();
  // A station's lot adds its columns after those.
  bool lot = false;
  for (const BoardRow& row : rows)
    lot = lot || !row.lot.empty() || !row.workOrder.empty() || !row.operatorName.empty();

  std::string text;
  if (endsWith(reportFile, ".jsonl")) {
    for (const BoardRow& row : rows) {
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
           (production ? ",crc32,sum,number" : "") + (lot ? ",lot,work_order,operator" : "") + "\n";
  for (const BoardRow& row : rows) {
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

bool writeReport(const std::string& reportFile, const std::vector<BoardRow>& rows,
                 std::string& error) {
  const std::string text = reportText(reportFile, rows);
  wxString why;
  if (!writeFileAtomically(pathFromBytes(reportFile), text.data(), text.size(), why)) {
    error = utf8(why);
    return false;
  }
  return true;
}
