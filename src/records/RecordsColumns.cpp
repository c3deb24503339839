// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordsColumns.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "RecordsSql.h"
#include "SerialNumber.h"

// Here, not with the stores, so that the stores call the table and the
// table none of them.
bool parseInt64(const std::optional<std::string>& text, std::int64_t& value) {
  if (!text || text->empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = n;
  return true;
}

std::string recordTimeText(std::int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char withMs[64];
  std::snprintf(withMs, sizeof withMs, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return withMs;
}

namespace {

std::string text(const SqlCell& cell) { return cell ? *cell : std::string(); }

std::int64_t number(const SqlCell& cell) {
  std::int64_t n = 0;
  parseInt64(cell, n);
  return n;
}

std::string hex8(std::uint32_t value) {
  char out[12];
  std::snprintf(out, sizeof out, "%08X", value);
  return out;
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string quoted = "\"";
  for (char c : s) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string stepsText(const std::vector<BoardStep>& steps) {
  std::string out;
  for (const BoardStep& s : steps)
    out += (out.empty() ? "" : " ") + s.name + ":" + (s.passed ? "ok" : "failed") + ":" +
           std::to_string(s.durationMs) + "ms";
  return out;
}

std::string resultWord(const BoardRecord& r) {
  if (r.passed) return "passed";
  return r.failure == "stopped" ? "stopped" : "failed";
}

// The listing's Number: the value written, and what became of it.
std::string numberText(const BoardRecord& r) {
  if (!r.hasSerial) return "-";
  const std::string value = r.serialValue.empty() ? std::to_string(r.serialNumber) : r.serialValue;
  return value + (r.serialState == "returned"   ? " (returned)"
                  : r.serialState == "in doubt" ? " (in doubt)"
                  : r.serialReused              ? " (reused)"
                                                : "");
}

RecordValue absent() { return {}; }
RecordValue null() {
  RecordValue v;
  v.kind = RecordValue::Null;
  return v;
}
RecordValue of(bool flag) {
  RecordValue v;
  v.kind = RecordValue::Bool;
  v.flag = flag;
  return v;
}
RecordValue of(std::int64_t n) {
  RecordValue v;
  v.kind = RecordValue::Int;
  v.number = n;
  return v;
}
RecordValue of(const std::string& s) {
  RecordValue v;
  v.kind = RecordValue::Text;
  v.text = s;
  return v;
}
RecordValue steps() {
  RecordValue v;
  v.kind = RecordValue::Steps;
  return v;
}

using Record = const BoardRecord&;

// One field of the record. `column` is the boards table's (nullptr: a field
// made from others, never stored), `type` its SQL type (nullptr for the id,
// whose type is each database's own) and `since` the schema version that
// added it. `json`, `csv` and `title` name it in `records --json`, in
// `records --csv` and in the listing (nullptr: not there); csvAt and listAt
// give its place there, the listing's `width` its column (0: the last, as
// long as it is; below 0: right-aligned). The functions give it to the
// database and take it back, and make each output's form of it.
struct RecordColumn {
  const char* column;
  const char* type;
  int since;
  const char* json;
  const char* csv;
  int csvAt;
  const char* title;
  int listAt;
  int width;
  SqlValue (*store)(Record);
  void (*read)(BoardRecord&, const SqlCell&);
  RecordValue (*value)(Record);
  std::string (*csvText)(Record);
  std::string (*listed)(Record);
};

// Rows of stored columns in the order of the boards table's columns (the
// first schema's, then those added later): a new field goes at the end, with
// `since` the schema version that adds it (kRecordsSchemaVersion follows).
// The CSV's and the listing's order are their own, kept as they have been.
// clang-format off
const RecordColumn kRecordColumns[] = {
  {"id", nullptr, 1, "id", "id", 1, nullptr, 0, 0,
   nullptr,
   [](BoardRecord& r, const SqlCell& c) { r.id = number(c); },
   [](Record r) { return of(r.id); },
   [](Record r) { return std::to_string(r.id); },
   nullptr},
  {"time_ms", "BIGINT NOT NULL", 1, "time", "time", 2, "Time (UTC)", 1, 24,
   [](Record r) { return SqlValue::of(r.timeMs); },
   [](BoardRecord& r, const SqlCell& c) { r.timeMs = number(c); },
   [](Record r) { return of(recordTimeText(r.timeMs)); },
   [](Record r) { return recordTimeText(r.timeMs); },
   [](Record r) { return recordTimeText(r.timeMs); }},
  {"host", "TEXT NOT NULL", 1, "host", "host", 3, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.host); },
   [](BoardRecord& r, const SqlCell& c) { r.host = text(c); },
   [](Record r) { return of(r.host); },
   [](Record r) { return csvField(r.host); },
   nullptr},
  {"user_name", "TEXT NOT NULL", 1, "user", "user", 4, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.user); },
   [](BoardRecord& r, const SqlCell& c) { r.user = text(c); },
   [](Record r) { return of(r.user); },
   [](Record r) { return csvField(r.user); },
   nullptr},
  {"version", "TEXT NOT NULL", 1, "version", "version", 5, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.version); },
   [](BoardRecord& r, const SqlCell& c) { r.version = text(c); },
   [](Record r) { return of(r.version); },
   [](Record r) { return csvField(r.version); },
   nullptr},
  {"command", "TEXT NOT NULL", 1, "command", "command", 6, "Command", 2, 12,
   [](Record r) { return SqlValue::of(r.command); },
   [](BoardRecord& r, const SqlCell& c) { r.command = text(c); },
   [](Record r) { return of(r.command); },
   [](Record r) { return csvField(r.command); },
   [](Record r) { return r.command; }},
  {"port", "TEXT NOT NULL", 1, "port", "port", 7, "Port", 3, 14,
   [](Record r) { return SqlValue::of(r.port); },
   [](BoardRecord& r, const SqlCell& c) { r.port = text(c); },
   [](Record r) { return of(r.port); },
   [](Record r) { return csvField(r.port); },
   [](Record r) { return r.port; }},
  {"adapter_serial", "TEXT NOT NULL", 1, "adapter_serial", "adapter_serial", 8, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.adapterSerial); },
   [](BoardRecord& r, const SqlCell& c) { r.adapterSerial = text(c); },
   [](Record r) { return of(r.adapterSerial); },
   [](Record r) { return csvField(r.adapterSerial); },
   nullptr},
  {"chip", "TEXT NOT NULL", 1, "chip", "chip", 9, "Chip", 4, 7,
   [](Record r) { return SqlValue::of(r.chip); },
   [](BoardRecord& r, const SqlCell& c) { r.chip = text(c); },
   [](Record r) { return of(r.chip); },
   [](Record r) { return csvField(r.chip); },
   [](Record r) { return r.chip.empty() ? std::string("-") : r.chip; }},
  {"signature", "TEXT NOT NULL", 1, "signature", "signature", 10, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.signature); },
   [](BoardRecord& r, const SqlCell& c) { r.signature = text(c); },
   [](Record r) { return of(r.signature); },
   [](Record r) { return csvField(r.signature); },
   nullptr},
  // The listing's last column: the file of a passed board, else the error.
  {"file_name", "TEXT NOT NULL", 1, "file", "file", 11, "File / error", 9, 0,
   [](Record r) { return SqlValue::of(r.fileName); },
   [](BoardRecord& r, const SqlCell& c) { r.fileName = text(c); },
   [](Record r) { return of(r.fileName); },
   [](Record r) { return csvField(r.fileName); },
   [](Record r) { return r.passed ? r.fileName : r.error; }},
  {"file_size", "BIGINT NOT NULL", 1, "size", "size", 12, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.fileSize); },
   [](BoardRecord& r, const SqlCell& c) { r.fileSize = number(c); },
   [](Record r) { return of(r.fileSize); },
   [](Record r) { return std::to_string(r.fileSize); },
   nullptr},
  {"image_crc32", "BIGINT NOT NULL", 1, "image_crc32", "image_crc32", 13, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(static_cast<std::int64_t>(r.imageCrc32)); },
   [](BoardRecord& r, const SqlCell& c) { r.imageCrc32 = static_cast<std::uint32_t>(number(c)); },
   [](Record r) { return of(hex8(r.imageCrc32)); },
   [](Record r) { return hex8(r.imageCrc32); },
   nullptr},
  {"image_sha256", "TEXT NOT NULL", 1, "image_sha256", "image_sha256", 14, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.imageSha256); },
   [](BoardRecord& r, const SqlCell& c) { r.imageSha256 = text(c); },
   [](Record r) { return of(r.imageSha256); },
   [](Record r) { return r.imageSha256; },
   nullptr},
  // -1: the board got no whole image, so no CRC-32 of its own.
  {"board_crc32", "BIGINT NOT NULL", 1, "board_crc32", "board_crc32", 15, "CRC-32", 8, 8,
   [](Record r) {
     return SqlValue::of(r.hasBoardCrc ? static_cast<std::int64_t>(r.boardCrc32) : std::int64_t{-1});
   },
   [](BoardRecord& r, const SqlCell& c) {
     const std::int64_t crc = number(c);
     r.hasBoardCrc = crc >= 0;
     r.boardCrc32 = r.hasBoardCrc ? static_cast<std::uint32_t>(crc) : 0;
   },
   [](Record r) { return r.hasBoardCrc ? of(hex8(r.boardCrc32)) : null(); },
   [](Record r) { return r.hasBoardCrc ? hex8(r.boardCrc32) : std::string(); },
   [](Record r) { return r.hasBoardCrc ? hex8(r.boardCrc32) : std::string("-"); }},
  // A record has a serial number when it has a series.
  {"serial_series", "TEXT", 1, "series", "series", 16, nullptr, 0, 0,
   [](Record r) { return r.hasSerial ? SqlValue::of(r.serialSeries) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) {
     r.hasSerial = c.has_value();
     r.serialSeries = text(c);
   },
   [](Record r) { return r.hasSerial ? of(r.serialSeries) : absent(); },
   [](Record r) { return csvField(r.hasSerial ? r.serialSeries : ""); },
   nullptr},
  // Its place in the series; the number as written is the serial value.
  {"serial_number", "BIGINT", 1, "series_position", nullptr, 0, nullptr, 0, 0,
   [](Record r) { return r.hasSerial ? SqlValue::of(r.serialNumber) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) { r.serialNumber = number(c); },
   [](Record r) { return r.hasSerial ? of(r.serialNumber) : absent(); },
   nullptr,
   nullptr},
  {"serial_value", "TEXT", 1, "serial_value", "serial_value", 18, nullptr, 0, 0,
   [](Record r) { return r.hasSerial ? SqlValue::of(r.serialValue) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) { r.serialValue = text(c); },
   [](Record r) { return r.hasSerial ? of(r.serialValue) : absent(); },
   [](Record r) { return csvField(r.serialValue); },
   nullptr},
  {"serial_reused", "INTEGER NOT NULL", 1, "serial_reused", "serial_reused", 27, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(std::int64_t{r.hasSerial && r.serialReused}); },
   [](BoardRecord& r, const SqlCell& c) { r.serialReused = number(c) != 0; },
   [](Record r) { return r.hasSerial ? of(r.serialReused) : absent(); },
   [](Record r) { return r.hasSerial ? std::string(r.serialReused ? "yes" : "no") : ""; },
   nullptr},
  {"serial_state", "TEXT", 1, "serial_state", "serial_state", 19, nullptr, 0, 0,
   [](Record r) { return r.hasSerial ? SqlValue::of(r.serialState) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) { r.serialState = text(c); },
   [](Record r) { return r.hasSerial ? of(r.serialState) : absent(); },
   [](Record r) { return r.serialState; },
   nullptr},
  {"passed", "INTEGER NOT NULL", 1, "passed", nullptr, 0, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(std::int64_t{r.passed}); },
   [](BoardRecord& r, const SqlCell& c) { r.passed = number(c) != 0; },
   [](Record r) { return of(r.passed); },
   nullptr,
   nullptr},
  {"failure", "TEXT NOT NULL", 1, "failure", "failure", 21, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.failure); },
   [](BoardRecord& r, const SqlCell& c) { r.failure = text(c); },
   [](Record r) { return of(r.failure); },
   [](Record r) { return csvField(r.failure); },
   nullptr},
  {"exit_code", "INTEGER NOT NULL", 1, "code", "code", 22, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(std::int64_t{r.exitCode}); },
   [](BoardRecord& r, const SqlCell& c) { r.exitCode = static_cast<int>(number(c)); },
   [](Record r) { return of(std::int64_t{r.exitCode}); },
   [](Record r) { return std::to_string(r.exitCode); },
   nullptr},
  {"error", "TEXT NOT NULL", 1, "error", "error", 23, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.error); },
   [](BoardRecord& r, const SqlCell& c) { r.error = text(c); },
   [](Record r) { return of(r.error); },
   [](Record r) { return csvField(r.error); },
   nullptr},
  // Bytes of the image that reached the board and when it started: unknown
  // in records made before schema 3.
  {"bytes", "BIGINT", 3, "bytes", "bytes", 25, "Bytes", 7, -6,
   [](Record r) { return r.bytes ? SqlValue::of(*r.bytes) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) { if (c) r.bytes = number(c); },
   [](Record r) { return r.bytes ? of(*r.bytes) : absent(); },
   [](Record r) { return r.bytes ? std::to_string(*r.bytes) : std::string(); },
   [](Record r) { return r.bytes ? std::to_string(*r.bytes) : std::string("-"); }},
  {"started_ms", "BIGINT", 3, "started", "started", 26, nullptr, 0, 0,
   [](Record r) { return r.startMs ? SqlValue::of(*r.startMs) : SqlValue::null(); },
   [](BoardRecord& r, const SqlCell& c) { if (c) r.startMs = number(c); },
   [](Record r) { return r.startMs ? of(recordTimeText(*r.startMs)) : absent(); },
   [](Record r) { return r.startMs ? recordTimeText(*r.startMs) : std::string(); },
   nullptr},
  // The station operator's entries: stored, not shown by `records`.
  {"lot", "TEXT NOT NULL DEFAULT ''", 5, nullptr, nullptr, 0, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.lot); },
   [](BoardRecord& r, const SqlCell& c) { r.lot = text(c); },
   nullptr, nullptr, nullptr},
  {"work_order", "TEXT NOT NULL DEFAULT ''", 5, nullptr, nullptr, 0, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.workOrder); },
   [](BoardRecord& r, const SqlCell& c) { r.workOrder = text(c); },
   nullptr, nullptr, nullptr},
  {"operator_name", "TEXT NOT NULL DEFAULT ''", 5, nullptr, nullptr, 0, nullptr, 0, 0,
   [](Record r) { return SqlValue::of(r.operatorName); },
   [](BoardRecord& r, const SqlCell& c) { r.operatorName = text(c); },
   nullptr, nullptr, nullptr},

  // Fields made from the others, never stored.
  {nullptr, nullptr, 0, "result", "result", 20, "Result", 6, 7,
   nullptr, nullptr,
   [](Record r) { return of(resultWord(r)); },
   [](Record r) { return resultWord(r); },
   [](Record r) { return resultWord(r); }},
  // The number as written on the board: a number when it reads as one.
  {nullptr, nullptr, 0, "number", "number", 17, "Number", 5, 16,
   nullptr, nullptr,
   [](Record r) {
     if (!r.hasSerial) return absent();
     std::uint64_t written = 0;
     if (!parseSerialValue(r.serialValue, written)) return of(r.serialValue);
     RecordValue v;
     v.kind = RecordValue::UInt;
     v.unsignedNumber = written;
     return v;
   },
   [](Record r) { return r.hasSerial ? csvField(r.serialValue) : std::string(); },
   [](Record r) { return numberText(r); }},
  {nullptr, nullptr, 0, "steps", "steps", 24, nullptr, 0, 0,
   nullptr, nullptr,
   [](Record) { return steps(); },
   [](Record r) { return csvField(stepsText(r.steps)); },
   nullptr},
};
// clang-format on

bool stored(const RecordColumn& c) { return c.column != nullptr; }

// The first word of a column's type, as the INSERT casts its value.
std::string castType(const RecordColumn& c) {
  const std::string type = c.type;
  return type.substr(0, type.find(' '));
}

// The rows an output shows, in its order.
template <class At>
std::vector<const RecordColumn*> inOrder(At at) {
  std::vector<const RecordColumn*> rows;
  for (const RecordColumn& c : kRecordColumns)
    if (at(c) > 0) rows.push_back(&c);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const RecordColumn* a, const RecordColumn* b) { return at(*a) < at(*b); });
  return rows;
}

const std::vector<const RecordColumn*>& csvColumns() {
  static const std::vector<const RecordColumn*> rows =
      inOrder([](const RecordColumn& c) { return c.csv ? c.csvAt : 0; });
  return rows;
}

const std::vector<const RecordColumn*>& listedColumns() {
  static const std::vector<const RecordColumn*> rows =
      inOrder([](const RecordColumn& c) { return c.title ? c.listAt : 0; });
  return rows;
}

std::string fitted(const std::string& s, int width) {
  const std::size_t w = static_cast<std::size_t>(width < 0 ? -width : width);
  if (s.size() >= w) return s;
  return width < 0 ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

template <class Cell>
std::string listingLine(Cell cell) {
  std::string line;
  for (const RecordColumn* c : listedColumns())
    line += (line.empty() ? "" : "  ") + fitted(cell(*c), c->width);
  return line + "\n";
}

// The columns added after schema 5: the journal keeps them at its line's end.
constexpr int kJournalFixedVersion = 5;

std::vector<const RecordColumn*> laterColumns() {
  std::vector<const RecordColumn*> rows;
  for (const RecordColumn& c : kRecordColumns)
    if (stored(c) && c.since > kJournalFixedVersion) rows.push_back(&c);
  return rows;
}

}  // namespace

std::vector<std::pair<std::string, RecordValue>> recordJsonFields(const BoardRecord& record) {
  std::vector<std::pair<std::string, RecordValue>> fields;
  for (const RecordColumn& c : kRecordColumns) {
    if (!c.json) continue;
    RecordValue v = c.value(record);
    if (v.kind != RecordValue::Absent) fields.emplace_back(c.json, std::move(v));
  }
  return fields;
}

std::string recordsCsvHeader() {
  std::string line;
  for (const RecordColumn* c : csvColumns())
    line += (line.empty() ? "" : ",") + std::string(c->csv);
  return line + "\n";
}

std::string recordCsvLine(const BoardRecord& record) {
  std::string line;
  bool first = true;
  for (const RecordColumn* c : csvColumns()) {
    line += (first ? "" : ",") + c->csvText(record);
    first = false;
  }
  return line + "\n";
}

std::string recordsListingHeader() {
  return listingLine([](const RecordColumn& c) { return std::string(c.title); });
}

std::string recordListingLine(const BoardRecord& record) {
  return listingLine([&](const RecordColumn& c) { return c.listed(record); });
}

int newestRecordColumnVersion() {
  int newest = 1;
  for (const RecordColumn& c : kRecordColumns) newest = std::max(newest, c.since);
  return newest;
}

std::string boardsFirstColumns() {
  std::string text;
  for (const RecordColumn& c : kRecordColumns)
    if (stored(c) && c.type && c.since == 1)
      text += std::string(text.empty() ? "" : ",") + " " + c.column + " " + c.type;
  return text;
}

std::string boardsAddedColumns(int version) {
  std::string text;
  for (const RecordColumn& c : kRecordColumns)
    if (stored(c) && c.type && c.since == version && version > 1)
      text += std::string("ALTER TABLE boards ADD COLUMN ") + c.column + " " + c.type + ";";
  return text;
}

std::string boardsInsert(const BoardRecord& record, std::vector<SqlValue>& values) {
  std::string names, casts;
  values.clear();
  for (const RecordColumn& c : kRecordColumns) {
    if (!stored(c) || !c.store) continue;
    values.push_back(c.store(record));
    names += (names.empty() ? "" : ", ") + std::string(c.column);
    casts += (casts.empty() ? "" : ", ") + std::string("CAST($") + std::to_string(values.size()) +
             " AS " + castType(c) + ")";
  }
  return "INSERT INTO boards (" + names + ") VALUES (" + casts + ") RETURNING id";
}

std::string boardsSelectList(int version) {
  std::string text;
  for (const RecordColumn& c : kRecordColumns)
    if (stored(c))
      text += (text.empty() ? "" : ", ") +
              (c.since <= version ? "b." + std::string(c.column) : std::string("NULL"));
  return text;
}

std::size_t readBoardColumns(const std::vector<SqlCell>& row, BoardRecord& record) {
  std::size_t i = 0;
  for (const RecordColumn& c : kRecordColumns)
    if (stored(c) && i < row.size()) c.read(record, row[i++]);
  return i;
}

std::vector<std::string> journalLaterFields(const BoardRecord& record) {
  std::vector<std::string> fields;
  for (const RecordColumn* c : laterColumns()) {
    const SqlValue v = c->store(record);
    fields.push_back(v.kind == SqlValue::Int    ? std::to_string(v.number)
                     : v.kind == SqlValue::Text ? v.text
                                                : std::string());
  }
  return fields;
}

std::size_t journalLaterFieldCount() { return laterColumns().size(); }

void readJournalLaterFields(const std::vector<std::string>& fields, BoardRecord& record) {
  const std::vector<const RecordColumn*> columns = laterColumns();
  for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i)
    columns[i]->read(record, fields[i].empty() ? SqlCell() : SqlCell(fields[i]));
}
