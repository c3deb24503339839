// SPDX-License-Identifier: GPL-3.0-or-later
// What the SQLite and the PostgreSQL store share: the statements of every
// operation, the schema's set-up, the stats and the helpers for a record.
#include "RecordsStore.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <map>

#include "RecordsSql.h"

namespace {

const char* const kBoardColumns =
    "id, time_ms, host, user_name, version, command, port, adapter_serial, chip, signature, "
    "file_name, file_size, image_crc32, image_sha256, board_crc32, serial_series, serial_number, "
    "serial_value, serial_reused, serial_state, passed, failure, exit_code, error";

// The filter of listRecords as parameters $1 to $5; NULL leaves one out.
const char* const kFilterWhere =
    " WHERE (CAST($1 AS BIGINT) IS NULL OR time_ms >= CAST($1 AS BIGINT))"
    " AND (CAST($2 AS BIGINT) IS NULL OR time_ms < CAST($2 AS BIGINT))"
    " AND (CAST($3 AS TEXT) IS NULL OR serial_value = CAST($3 AS TEXT))"
    " AND (CAST($4 AS TEXT) IS NULL OR port = CAST($4 AS TEXT))"
    " AND (CAST($5 AS INTEGER) < 0 OR passed = CAST($5 AS INTEGER))";

std::string text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

std::int64_t number(const std::optional<std::string>& value) {
  std::int64_t n = 0;
  parseInt64(value, n);
  return n;
}

}  // namespace

bool parseInt64(const std::optional<std::string>& text, std::int64_t& value) {
  if (!text || text->empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = n;
  return true;
}

StoreResult SqlRecordsStore::fail(const std::string& what) const {
  return StoreResult::failure("records database " + where + ": " + what);
}

StoreResult SqlRecordsStore::setUp() {
  std::lock_guard<std::mutex> guard(lock);
  std::string error;
  if (!sql->beginWrite(error) || !lockSchema(error)) {
    sql->rollback();
    return fail(error);
  }
  std::vector<SqlRow> rows;
  if (!sql->script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error) ||
      !sql->exec("SELECT MAX(version), COUNT(*) FROM schema_version", {}, &rows, error)) {
    sql->rollback();
    return fail(error);
  }
  std::int64_t version = 0;
  const bool hasRow = !rows.empty() && number(rows[0][1]) > 0;
  if (hasRow) version = number(rows[0][0]);
  if (version > kRecordsSchemaVersion) {
    sql->rollback();
    return fail("schema version " + std::to_string(version) + " is newer than the " +
                std::to_string(kRecordsSchemaVersion) +
                " this program knows; a later version of it made the database");
  }
  for (int to = static_cast<int>(version) + 1; to <= kRecordsSchemaVersion; ++to) {
    if (!sql->script(upgradeScript(to), error)) {
      sql->rollback();
      return fail("upgrading the schema to version " + std::to_string(to) + ": " + error);
    }
  }
  // Written even when nothing changed: a database that takes no write
  // fails here, before any board is touched.
  const std::string store =
      hasRow ? "UPDATE schema_version SET version = CAST($1 AS INTEGER)"
             : "INSERT INTO schema_version (version) VALUES (CAST($1 AS INTEGER))";
  if (!sql->exec(store, {SqlValue::of(std::int64_t{kRecordsSchemaVersion})}, nullptr, error) ||
      !sql->commit(error)) {
    sql->rollback();
    return fail(error);
  }
  return {};
}

int SqlRecordsStore::schemaVersion() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<SqlRow> rows;
  std::string error;
  if (!sql->exec("SELECT MAX(version) FROM schema_version", {}, &rows, error) || rows.empty())
    return 0;
  return static_cast<int>(number(rows[0][0]));
}

StoreResult SqlRecordsStore::writeRecord(BoardRecord& record, const SerialTicket* ticket) {
  return retrying([&] { return writeRecordOnce(record, ticket); });
}

StoreResult SqlRecordsStore::writeRecordOnce(BoardRecord& record, const SerialTicket* ticket) {
  std::lock_guard<std::mutex> guard(lock);
  std::string error;
  auto abandon = [&](const std::string& what) {
    sql->rollback();
    return fail(what);
  };
  if (!sql->beginWrite(error)) return abandon(error);
  if (!record.journalId.empty()) {
    std::vector<SqlRow> rows;
    if (!sql->exec("SELECT board_id FROM journal_entries WHERE id = CAST($1 AS TEXT)",
                   {SqlValue::of(record.journalId)}, &rows, error))
      return abandon(error);
    if (!rows.empty()) {
      sql->rollback();
      parseInt64(rows[0][0], record.id);
      return {};
    }
  }
  if (ticket) {
    if (!settleTicket(record, *ticket, error)) return abandon(error);
  } else if (!record.hasSerial) {
    record.serialState.clear();
  }
  const bool serial = record.hasSerial;
  std::vector<SqlValue> values = {
      SqlValue::of(record.timeMs),
      SqlValue::of(record.host),
      SqlValue::of(record.user),
      SqlValue::of(record.version),
      SqlValue::of(record.command),
      SqlValue::of(record.port),
      SqlValue::of(record.adapterSerial),
      SqlValue::of(record.chip),
      SqlValue::of(record.signature),
      SqlValue::of(record.fileName),
      SqlValue::of(record.fileSize),
      SqlValue::of(static_cast<std::int64_t>(record.imageCrc32)),
      SqlValue::of(record.imageSha256),
      SqlValue::of(static_cast<std::int64_t>(record.boardCrc32)),
      serial ? SqlValue::of(record.serialSeries) : SqlValue::null(),
      serial ? SqlValue::of(record.serialNumber) : SqlValue::null(),
      serial ? SqlValue::of(record.serialValue) : SqlValue::null(),
      SqlValue::of(std::int64_t{serial && record.serialReused}),
      serial ? SqlValue::of(record.serialState) : SqlValue::null(),
      SqlValue::of(std::int64_t{record.passed}),
      SqlValue::of(record.failure),
      SqlValue::of(std::int64_t{record.exitCode}),
      SqlValue::of(record.error),
  };
  std::vector<SqlRow> rows;
  if (!sql->exec(
          "INSERT INTO boards (time_ms, host, user_name, version, command, port, adapter_serial, "
          "chip, signature, file_name, file_size, image_crc32, image_sha256, board_crc32, "
          "serial_series, serial_number, serial_value, serial_reused, serial_state, passed, "
          "failure, exit_code, error) VALUES (CAST($1 AS BIGINT), CAST($2 AS TEXT), "
          "CAST($3 AS TEXT), CAST($4 AS TEXT), CAST($5 AS TEXT), CAST($6 AS TEXT), "
          "CAST($7 AS TEXT), CAST($8 AS TEXT), CAST($9 AS TEXT), CAST($10 AS TEXT), "
          "CAST($11 AS BIGINT), CAST($12 AS BIGINT), CAST($13 AS TEXT), CAST($14 AS BIGINT), "
          "CAST($15 AS TEXT), CAST($16 AS BIGINT), CAST($17 AS TEXT), CAST($18 AS INTEGER), "
          "CAST($19 AS TEXT), CAST($20 AS INTEGER), CAST($21 AS TEXT), CAST($22 AS INTEGER), "
          "CAST($23 AS TEXT)) RETURNING id",
          values, &rows, error))
    return abandon(error);
  if (rows.empty() || !parseInt64(rows[0][0], record.id)) return abandon("no id for the record");
  for (std::size_t i = 0; i < record.steps.size(); ++i) {
    const BoardStep& step = record.steps[i];
    if (!sql->exec("INSERT INTO board_steps (board_id, seq, name, passed, duration_ms) VALUES "
                   "(CAST($1 AS BIGINT), CAST($2 AS INTEGER), CAST($3 AS TEXT), "
                   "CAST($4 AS INTEGER), CAST($5 AS BIGINT))",
                   {SqlValue::of(record.id), SqlValue::of(static_cast<std::int64_t>(i)),
                    SqlValue::of(step.name), SqlValue::of(std::int64_t{step.passed}),
                    SqlValue::of(step.durationMs)},
                   nullptr, error))
      return abandon(error);
  }
  if (!record.journalId.empty() &&
      !sql->exec("INSERT INTO journal_entries (id, board_id) VALUES (CAST($1 AS TEXT), "
                 "CAST($2 AS BIGINT))",
                 {SqlValue::of(record.journalId), SqlValue::of(record.id)}, nullptr, error))
    return abandon(error);
  if (!sql->commit(error)) return abandon(error);
  return {};
}

StoreResult SqlRecordsStore::listRecords(const RecordFilter& filter,
                                         std::vector<BoardRecord>& records) {
  records.clear();
  const std::vector<SqlValue> params = {
      filter.fromMs ? SqlValue::of(*filter.fromMs) : SqlValue::null(),
      filter.toMs ? SqlValue::of(*filter.toMs) : SqlValue::null(),
      // The number as written on the board, not its place in the series.
      filter.serial ? SqlValue::of(std::to_string(*filter.serial)) : SqlValue::null(),
      filter.port ? SqlValue::of(*filter.port) : SqlValue::null(),
      SqlValue::of(std::int64_t{filter.result == ResultFilter::Any      ? -1
                                : filter.result == ResultFilter::Passed ? 1
                                                                        : 0}),
  };
  std::lock_guard<std::mutex> guard(lock);
  std::string error;
  std::vector<SqlRow> rows, stepRows;
  if (!sql->exec(std::string("SELECT ") + kBoardColumns + " FROM boards" + kFilterWhere +
                     " ORDER BY time_ms, id",
                 params, &rows, error) ||
      !sql->exec(std::string("SELECT board_id, name, passed, duration_ms FROM board_steps "
                             "WHERE board_id IN (SELECT id FROM boards") +
                     kFilterWhere + ") ORDER BY board_id, seq",
                 params, &stepRows, error))
    return fail(error);
  std::map<std::int64_t, std::size_t> byId;
  for (const SqlRow& row : rows) {
    BoardRecord r;
    std::size_t c = 0;
    r.id = number(row[c++]);
    r.timeMs = number(row[c++]);
    r.host = text(row[c++]);
    r.user = text(row[c++]);
    r.version = text(row[c++]);
    r.command = text(row[c++]);
    r.port = text(row[c++]);
    r.adapterSerial = text(row[c++]);
    r.chip = text(row[c++]);
    r.signature = text(row[c++]);
    r.fileName = text(row[c++]);
    r.fileSize = number(row[c++]);
    r.imageCrc32 = static_cast<std::uint32_t>(number(row[c++]));
    r.imageSha256 = text(row[c++]);
    r.boardCrc32 = static_cast<std::uint32_t>(number(row[c++]));
    r.hasSerial = row[c].has_value();
    r.serialSeries = text(row[c++]);
    r.serialNumber = number(row[c++]);
    r.serialValue = text(row[c++]);
    r.serialReused = number(row[c++]) != 0;
    r.serialState = text(row[c++]);
    r.passed = number(row[c++]) != 0;
    r.failure = text(row[c++]);
    r.exitCode = static_cast<int>(number(row[c++]));
    r.error = text(row[c++]);
    byId[r.id] = records.size();
    records.push_back(std::move(r));
  }
  for (const SqlRow& row : stepRows) {
    const auto it = byId.find(number(row[0]));
    if (it == byId.end()) continue;
    records[it->second].steps.push_back({text(row[1]), number(row[2]) != 0, number(row[3])});
  }
  return {};
}

StoreResult RecordsStore::stats(const RecordFilter& filter, RecordStats& stats) {
  std::vector<BoardRecord> records;
  StoreResult result = listRecords(filter, records);
  if (!result) return result;
  stats = computeStats(records);
  return result;
}

RecordStats computeStats(const std::vector<BoardRecord>& records) {
  RecordStats stats;
  std::map<std::string, RecordStats::Group> ports, failures;
  for (const BoardRecord& r : records) {
    if (stats.total == 0 || r.timeMs < stats.firstMs) stats.firstMs = r.timeMs;
    if (stats.total == 0 || r.timeMs > stats.lastMs) stats.lastMs = r.timeMs;
    ++stats.total;
    RecordStats::Group& port = ports[r.port];
    port.name = r.port;
    ++port.total;
    if (r.passed) {
      ++stats.passed;
      ++port.passed;
    } else {
      ++stats.failed;
      ++port.failed;
      const std::string kind = r.failure.empty() ? "unknown" : r.failure;
      RecordStats::Group& failure = failures[kind];
      failure.name = kind;
      ++failure.total;
      ++failure.failed;
    }
  }
  if (stats.total > 0) stats.yieldPercent = 100.0 * stats.passed / stats.total;
  if (stats.total > 1 && stats.lastMs > stats.firstMs)
    stats.boardsPerHour = stats.total * 3600000.0 / (stats.lastMs - stats.firstMs);
  for (auto& [name, group] : ports) stats.perPort.push_back(group);
  for (auto& [name, group] : failures) stats.perFailure.push_back(group);
  // The commonest failure first.
  std::stable_sort(
      stats.perFailure.begin(), stats.perFailure.end(),
      [](const RecordStats::Group& a, const RecordStats::Group& b) { return a.total > b.total; });
  return stats;
}



std::string defaultRecordsPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/zelmprogrammer/records.sqlite";
}

std::int64_t nowUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string userName() {
  // The boards of a gang ask at once: getpwuid's static result would be shared.
  passwd entry{};
  passwd* pw = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &pw) == 0 && pw && pw->pw_name)
    return pw->pw_name;
  return std::to_string(geteuid());
}
