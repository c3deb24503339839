// SPDX-License-Identifier: GPL-3.0-or-later
// The lot summary's figures from the records database: every figure an
// aggregate (COUNT, SUM, GROUP BY) in the database, on SQLite and PostgreSQL
// alike, so that a million records cost a few queries, not a million rows.
#include <algorithm>
#include <map>

#include "LotSummary.h"
#include "RecordsSql.h"

namespace {

std::string whereOf(const RecordFilter& filter, std::vector<SqlValue>& params,
                    const std::string& extra = std::string()) {
  return recordsWhere(filter, params, std::string(), extra);
}

// total, passed, failed (not stopped), stopped: the columns of every count.
const char* const kCounts =
    "COUNT(*), "
    "SUM(CASE WHEN passed = 1 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN passed = 0 AND failure <> 'stopped' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN passed = 0 AND failure = 'stopped' THEN 1 ELSE 0 END)";

std::int64_t number(const std::optional<std::string>& value) {
  std::int64_t n = 0;
  parseInt64(value, n);
  return n;
}
std::string text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

LotCounts counts(const SqlRow& row, std::size_t from) {
  LotCounts c;
  c.total = number(row[from]);
  c.passed = number(row[from + 1]);
  c.failed = number(row[from + 2]);
  c.stopped = number(row[from + 3]);
  return c;
}

// Stretches for the chart: an hour, or the shortest of these that gives at
// most kMaxBuckets bars over the lot.
constexpr std::int64_t kMaxBuckets = 72;
std::int64_t bucketFor(std::int64_t spanMs) {
  static const std::int64_t hours[] = {1, 2, 3, 4, 6, 8, 12, 24, 48, 168, 336, 720, 2160, 8760};
  for (std::int64_t h : hours)
    if (spanMs / (h * 3600000) < kMaxBuckets) return h * 3600000;
  const std::int64_t years = spanMs / (8760LL * 3600000 * kMaxBuckets) + 1;
  return years * 8760 * 3600000;
}

}  // namespace

StoreResult SqlRecordsStore::read(const std::string& statement, const std::vector<SqlValue>& params,
                                  std::vector<SqlRow>& rows) {
  std::lock_guard<std::mutex> guard(lock);
  rows.clear();
  std::string error;
  if (!sql->exec(statement, params, &rows, error)) return fail(error);
  return {};
}

StoreResult buildLotSummary(RecordsStore& store, const RecordFilter& filter,
                            const LotSummaryInfo& info, LotSummary& s) {
  s = LotSummary();
  s.info = info;
  s.database = store.location();
  s.madeMs = nowUtcMs();
  auto* db = dynamic_cast<SqlRecordsStore*>(&store);
  if (!db) return StoreResult::failure("records database " + store.location() + ": no SQL to ask");
  std::vector<SqlValue> params;
  const std::string where = whereOf(filter, params);
  std::vector<SqlValue> failedParams, usedParams;
  const std::string whereFailed = whereOf(filter, failedParams, "passed = 0");
  const std::string whereUsed = whereOf(
      filter, usedParams, "passed = 1 AND serial_number IS NOT NULL AND serial_series IS NOT NULL");
  std::vector<SqlRow> rows;
  const auto ask = [&](const std::string& statement, const std::vector<SqlValue>& values) {
    return db->read(statement, values, rows);
  };

  // The headline figures are those of `zelmprog stats` over the same filter.
  RecordStats stats;
  StoreResult r = store.stats(filter, stats);
  if (!r) return r;
  s.counts.total = stats.total;
  s.counts.passed = stats.passed;
  s.counts.failed = stats.failed;
  s.counts.stopped = stats.stopped;
  s.firstMs = stats.firstMs;
  s.lastMs = stats.lastMs;
  s.yieldPercent = stats.yieldPercent;
  s.boardsPerHour = stats.boardsPerHour;
  const LotCounts& c = s.counts;
  if (c.total == 0) return {};

  const auto groups = [&](const char* column, const char* order, std::vector<LotGroup>& out) {
    StoreResult got = ask(std::string("SELECT ") + column + ", " + kCounts + " FROM boards" +
                              where + " GROUP BY " + column + " ORDER BY " + order,
                          params);
    if (!got) return got;
    for (const SqlRow& row : rows) out.push_back({text(row[0]), counts(row, 1)});
    return got;
  };
  if (!(r = groups("command", "COUNT(*) DESC, command", s.commands))) return r;
  if (!(r = groups("chip", "COUNT(*) DESC, chip", s.chips))) return r;
  if (!(r = groups("port", "port", s.perPort))) return r;

  // The commonest kind first; a board without a kind counts as "unknown".
  r = ask(std::string("SELECT failure, COUNT(*) FROM boards") + whereFailed +
              " GROUP BY failure ORDER BY COUNT(*) DESC, failure",
          failedParams);
  if (!r) return r;
  for (const SqlRow& row : rows) {
    LotGroup g{text(row[0]), {}};
    if (g.name.empty()) g.name = "unknown";
    g.counts.total = number(row[1]);
    s.perFailure.push_back(g);
  }

  r = ask(
      std::string("SELECT file_name, file_size, image_crc32, image_sha256, COUNT(*) FROM boards") +
          where +
          " GROUP BY file_name, file_size, image_crc32, image_sha256 "
          "ORDER BY MIN(time_ms) LIMIT 50",
      params);
  if (!r) return r;
  for (const SqlRow& row : rows)
    s.images.push_back({text(row[0]), number(row[1]), static_cast<std::uint32_t>(number(row[2])),
                        text(row[3]), number(row[4])});

  s.bucketMs = bucketFor(s.lastMs - s.firstMs);
  // The bucket's length goes into the statement as a number of its own
  // making, so that the filter's parameters keep their places.
  r = ask("SELECT time_ms / " + std::to_string(s.bucketMs) + " AS slot, " + kCounts +
              " FROM boards" + where + " GROUP BY slot ORDER BY slot",
          params);
  if (!r) return r;
  for (const SqlRow& row : rows) s.perTime.push_back({number(row[0]) * s.bucketMs, counts(row, 1)});

  // Numbers used: those of passed boards, run together where one follows
  // the other in its series (gaps and islands: a number's place in its
  // series less its rank).
  const std::string used =
      std::string("SELECT DISTINCT serial_series, serial_number FROM boards") + whereUsed;
  r = ask("SELECT COUNT(*) FROM (" + used + ") u", usedParams);
  if (!r) return r;
  if (!rows.empty()) s.numbersUsedCount = number(rows[0][0]);
  if (s.numbersUsedCount > 0) {
    // A series' step is kept by the series table: serial_series, or
    // number_series where numbers live per product; the first that answers.
    for (const char* table : {"serial_series", "number_series"}) {
      r =
          ask("SELECT series, MIN(n), MAX(n), COUNT(*) FROM ("
              "SELECT u.serial_series AS series, u.serial_number AS n, "
              "(u.serial_number - COALESCE(ss.start_number, 0)) / COALESCE(ss.step, 1) - "
              "ROW_NUMBER() OVER (PARTITION BY u.serial_series ORDER BY u.serial_number) AS island "
              "FROM (" +
                  used + ") u LEFT JOIN (SELECT series, MIN(start_number) AS start_number, " +
                  "MIN(step) AS step FROM " + table +
                  " GROUP BY series) ss ON ss.series = u.serial_series) t "
                  "GROUP BY series, island ORDER BY series, MIN(n) LIMIT " +
                  std::to_string(kLotMaxRanges + 1),
              usedParams);
      if (r) break;
    }
    if (!r) return r;
    std::vector<SqlRow> islands = std::move(rows);
    rows.clear();
    if (islands.size() > kLotMaxRanges) {
      s.numbersUsedCut = true;
      islands.resize(kLotMaxRanges);
    }
    // The values as written (a list's, a series' own), by the board that used each end.
    const auto valueOf = [&](const std::string& series, std::int64_t n, std::string& value) {
      StoreResult got =
          ask("SELECT serial_value FROM boards WHERE serial_number = CAST($1 AS BIGINT) AND "
              "serial_series = CAST($2 AS TEXT) AND passed = 1 ORDER BY id LIMIT 1",
              {SqlValue::of(n), SqlValue::of(series)});
      value = got && !rows.empty() ? text(rows[0][0]) : std::string();
      if (value.empty()) value = std::to_string(n);
      return got;
    };
    for (const SqlRow& row : islands) {
      LotNumberRange range;
      range.series = text(row[0]);
      range.count = number(row[3]);
      if (!(r = valueOf(range.series, number(row[1]), range.first))) return r;
      if (!(r = valueOf(range.series, number(row[2]), range.last))) return r;
      s.numbersUsed.push_back(range);
    }
  }

  // NUMBERS IN DOUBT: a number whose board failed after its bytes were sent
  // stays in doubt until a person settles it. A database that keeps that
  // state has the serial_numbers table ('doubt'); one without it (schema 2)
  // cannot say, and the page says so. Chosen by when the number was taken
  // and on which port, as the lot's boards are.
  {
    std::vector<SqlValue> doubtParams;
    std::string where = " WHERE state = 'doubt'";
    const auto next = [&](const SqlValue& value) {
      doubtParams.push_back(value);
      return "$" + std::to_string(doubtParams.size());
    };
    if (filter.fromMs)
      where += " AND taken_ms >= CAST(" + next(SqlValue::of(*filter.fromMs)) + " AS BIGINT)";
    if (filter.toMs)
      where += " AND taken_ms < CAST(" + next(SqlValue::of(*filter.toMs)) + " AS BIGINT)";
    if (filter.port) where += " AND port = CAST(" + next(SqlValue::of(*filter.port)) + " AS TEXT)";
    if (filter.serial)
      where += " AND number = CAST(" + next(SqlValue::of(*filter.serial)) + " AS BIGINT)";
    std::vector<SqlRow> doubt;
    if (db->read("SELECT series, value FROM serial_numbers" + where +
                     " ORDER BY series, number LIMIT " + std::to_string(kLotMaxRanges + 1),
                 doubtParams, doubt)) {
      s.inDoubtKnown = true;
      std::vector<SqlRow> counted;
      if (db->read("SELECT COUNT(*) FROM serial_numbers" + where, doubtParams, counted) &&
          !counted.empty())
        s.numbersInDoubtCount = number(counted[0][0]);
      for (std::size_t i = 0; i < doubt.size() && i < kLotMaxRanges; ++i)
        s.numbersInDoubt.push_back({text(doubt[i][0]), text(doubt[i][1]), text(doubt[i][1]), 1});
    }
  }
  return {};
}
