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
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "RecordsColumns.h"
#include "RecordsSql.h"

namespace {

std::string text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

std::int64_t number(const std::optional<std::string>& value) {
  std::int64_t n = 0;
  parseInt64(value, n);
  return n;
}

}  // namespace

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

StoreResult SqlRecordsStore::setUpForReading() {
  std::lock_guard<std::mutex> guard(lock);
  readOnly = true;
  std::vector<SqlRow> rows;
  std::string error;
  if (!sql->exec("SELECT MAX(version) FROM schema_version", {}, &rows, error)) {
    // A database without the table is some other program's.
    if (error.find("schema_version") != std::string::npos)
      return fail("not a records database (it has no schema_version table)");
    return fail(error);
  }
  const std::int64_t version = rows.empty() ? 0 : number(rows[0][0]);
  if (version < 1) return fail("not a records database (it has no schema version)");
  if (version > kRecordsSchemaVersion)
    return fail("schema version " + std::to_string(version) + " is newer than the " +
                std::to_string(kRecordsSchemaVersion) +
                " this program knows; a later version of it made the database");
  openedVersion = static_cast<int>(version);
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
  if (readOnly) return fail("opened for reading only");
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
  std::vector<SqlValue> values;
  const std::string insert = boardsInsert(record, values);
  std::vector<SqlRow> rows;
  if (!sql->exec(insert, values, &rows, error)) return abandon(error);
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

std::string recordsWhere(const RecordFilter& filter, std::vector<SqlValue>& params,
                         const std::string& table, const std::string& extra) {
  std::vector<std::string> terms;
  const auto next = [&](const SqlValue& value) {
    params.push_back(value);
    return "$" + std::to_string(params.size());
  };
  const std::string t = table.empty() ? std::string() : table + ".";
  if (filter.fromMs)
    terms.push_back(t + "time_ms >= CAST(" + next(SqlValue::of(*filter.fromMs)) + " AS BIGINT)");
  if (filter.toMs)
    terms.push_back(t + "time_ms < CAST(" + next(SqlValue::of(*filter.toMs)) + " AS BIGINT)");
  // The number as written on the board, not its place in the series.
  if (filter.serial)
    terms.push_back(t + "serial_value = CAST(" +
                    next(SqlValue::of(std::to_string(*filter.serial))) + " AS TEXT)");
  if (filter.port)
    terms.push_back(t + "port = CAST(" + next(SqlValue::of(*filter.port)) + " AS TEXT)");
  if (filter.command) {
    // The command's first word: "run" finds "run job.toml".
    const auto word = [&](const std::string& w) {
      const std::string a = next(SqlValue::of(w)), b = next(SqlValue::of(w + " "));
      return t + "command = CAST(" + a + " AS TEXT) OR substr(" + t + "command, 1, " +
             std::to_string(w.size() + 1) + ") = CAST(" + b + " AS TEXT)";
    };
    if (*filter.command == kProgrammingCommands)
      terms.push_back("(" + word("write") + " OR " + word("run") + " OR " + word("station") + ")");
    else
      terms.push_back("(" + word(*filter.command) + ")");
  }
  switch (filter.result) {
    case ResultFilter::Any:
      break;
    case ResultFilter::Passed:
      terms.push_back(t + "passed = 1");
      break;
    case ResultFilter::Failed:
      terms.push_back(t + "passed = 0");
      break;
    case ResultFilter::Stopped:
      terms.push_back(t + "passed = 0 AND " + t + "failure = 'stopped'");
      break;
  }
  if (!extra.empty()) terms.push_back(extra);
  std::string where;
  for (const std::string& term : terms) where += (where.empty() ? " WHERE " : " AND ") + term;
  return where;
}

StoreResult RecordsStore::listRecords(const RecordFilter& filter,
                                      std::vector<BoardRecord>& records) {
  records.clear();
  return eachRecord(filter, [&](const BoardRecord& r) {
    records.push_back(r);
    return true;
  });
}

StoreResult SqlRecordsStore::eachRecord(const RecordFilter& filter,
                                        const std::function<bool(const BoardRecord&)>& visit) {
  std::vector<SqlValue> params;
  const std::string where = recordsWhere(filter, params, "b");
  std::lock_guard<std::mutex> guard(lock);
  // An older database read as it is has NULL for the columns it lacks.
  const std::string columns = boardsSelectList(openedVersion);
  // One row per step, the board's own columns repeated: a board is complete
  // when the next one's id comes, so only one is ever held.
  const std::string query = "SELECT " + columns +
                            ", s.name, s.passed, s.duration_ms FROM boards b LEFT JOIN "
                            "board_steps s ON s.board_id = b.id" +
                            where + " ORDER BY b.time_ms, b.id, s.seq";
  BoardRecord r;
  bool have = false, stopped = false;
  std::string error;
  const auto row = [&](const SqlRow& row) {
    const std::int64_t id = number(row[0]);
    if (have && id != r.id) {
      if (!visit(r)) {
        stopped = true;
        return false;
      }
      have = false;
    }
    if (!have) {
      r = BoardRecord();
      readBoardColumns(row, r);
      have = true;
    }
    const std::size_t s = row.size() - 3;
    if (row[s]) r.steps.push_back({text(row[s]), number(row[s + 1]) != 0, number(row[s + 2])});
    return true;
  };
  if (!sql->each(query, params, row, error)) {
    if (stopped) return {};
    return fail(error);
  }
  if (have && !stopped) visit(r);
  return {};
}

StoreResult SqlRecordsStore::stats(const RecordFilter& filter, RecordStats& stats) {
  stats = RecordStats();
  std::vector<SqlValue> params;
  // Few groups (ports times kinds of failure), however many records: the
  // database counts, over the index that holds these columns.
  const std::string query = std::string("SELECT port, passed, failure, COUNT(*), MIN(") +
                            (openedVersion >= 3 ? "COALESCE(started_ms, time_ms)" : "time_ms") +
                            "), MAX(time_ms) FROM boards" + recordsWhere(filter, params) +
                            " GROUP BY port, passed, failure";
  std::map<std::string, RecordStats::Group> ports, failures;
  std::string error;
  std::lock_guard<std::mutex> guard(lock);
  const bool ok = sql->each(
      query, params,
      [&](const SqlRow& row) {
        const std::string port = text(row[0]);
        const bool passed = number(row[1]) != 0;
        const std::int64_t count = number(row[3]), first = number(row[4]), last = number(row[5]);
        if (stats.total == 0 || first < stats.firstMs) stats.firstMs = first;
        if (stats.total == 0 || last > stats.lastMs) stats.lastMs = last;
        stats.total += count;
        RecordStats::Group& g = ports[port];
        g.name = port;
        g.total += count;
        const bool stopped = !passed && text(row[2]) == "stopped";
        (passed ? g.passed : stopped ? g.stopped : g.failed) += count;
        (passed ? stats.passed : stopped ? stats.stopped : stats.failed) += count;
        if (!passed) {
          const std::string kind = text(row[2]).empty() ? "unknown" : text(row[2]);
          RecordStats::Group& f = failures[kind];
          f.name = kind;
          f.total += count;
          (stopped ? f.stopped : f.failed) += count;
        }
        return true;
      },
      error);
  if (!ok) return fail(error);
  if (stats.passed + stats.failed > 0)
    stats.yieldPercent = 100.0 * stats.passed / (stats.passed + stats.failed);
  // A stopped board was not programmed: it is no board made.
  if (stats.passed + stats.failed > 0 && stats.lastMs > stats.firstMs)
    stats.boardsPerHour =
        (stats.passed + stats.failed) * 3600000.0 / (stats.lastMs - stats.firstMs);
  for (auto& [name, group] : ports) stats.perPort.push_back(group);
  for (auto& [name, group] : failures) stats.perFailure.push_back(group);
  // The commonest failure first.
  std::stable_sort(
      stats.perFailure.begin(), stats.perFailure.end(),
      [](const RecordStats::Group& a, const RecordStats::Group& b) { return a.total > b.total; });
  return {};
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
