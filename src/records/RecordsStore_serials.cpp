// SPDX-License-Identifier: GPL-3.0-or-later
// A serial number's life in the records, the same on SQLite and PostgreSQL:
// reserved when a board starts, writing before the first byte of its image
// goes out, then used (the board passed), free again (it failed before the
// number's bytes were sent) or in doubt (it failed after them, or its run
// died). Only a person settles a number in doubt. Every step is one
// transaction; the unique index on (product, value) refuses a second row of
// one value whatever a caller does.
#include <cinttypes>
#include <cstdio>

#include "RecordsSql.h"

namespace {

std::string text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

std::int64_t number(const std::optional<std::string>& value) {
  std::int64_t n = 0;
  parseInt64(value, n);
  return n;
}

std::string decimal(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return buffer;
}

// A series with values all taken by other series ends the search here, so
// that one board never waits on a scan without end.
constexpr int kMaxPassedOver = 100000;

// The schema version that brought serial_numbers.
constexpr int kNumberLifeSchema = 4;

std::string seriesSettingsError(const SerialSeries& series, std::int64_t start, std::int64_t step) {
  return "serial series '" + series.name + "' runs from " + std::to_string(start) +
         " in steps of " + std::to_string(step) + " in the records, not from " +
         std::to_string(series.start) + " in steps of " + std::to_string(series.step) +
         "; give the series another name or the settings it has";
}

}  // namespace

StoreResult SqlRecordsStore::checkSeries(const SerialSeries& series) {
  if (readOnly) return fail("opened for reading only");
  if (series.name.empty()) return fail("a serial number series needs a name");
  if (series.start < 0 || series.step < 1 || series.last < series.start)
    return fail("serial series '" + series.name + "': start " + std::to_string(series.start) +
                ", step " + std::to_string(series.step) + ", last " + std::to_string(series.last) +
                " give no number");
  return retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    std::vector<SqlRow> rows;
    auto abandon = [&](const std::string& what) {
      sql->rollback();
      return fail(what);
    };
    if (!sql->beginWrite(error)) return abandon(error);
    const SqlValue product = SqlValue::of(series.product), name = SqlValue::of(series.name);
    if (!sql->exec("INSERT INTO number_series (product, series, start_number, step, next_number) "
                   "VALUES (CAST($1 AS TEXT), CAST($2 AS TEXT), CAST($3 AS BIGINT), "
                   "CAST($4 AS BIGINT), CAST($3 AS BIGINT)) ON CONFLICT (product, series) DO "
                   "NOTHING",
                   {product, name, SqlValue::of(series.start), SqlValue::of(series.step)}, nullptr,
                   error) ||
        !sql->exec("SELECT start_number, step FROM number_series WHERE product = CAST($1 AS TEXT) "
                   "AND series = CAST($2 AS TEXT)",
                   {product, name}, &rows, error))
      return abandon(error);
    if (rows.empty()) return abandon("serial series '" + series.name + "' vanished");
    const std::int64_t start = number(rows[0][0]), step = number(rows[0][1]);
    if (start != series.start || step != series.step)
      return abandon(seriesSettingsError(series, start, step));
    if (!sql->commit(error)) return abandon(error);
    return {};
  });
}

StoreResult SqlRecordsStore::takeSerial(const SerialSeries& series, SerialTicket& ticket) {
  if (readOnly) return fail("opened for reading only");
  if (series.name.empty()) return fail("a serial number series needs a name");
  if (series.start < 0 || series.step < 1 || series.last < series.start)
    return fail("serial series '" + series.name + "': start " + std::to_string(series.start) +
                ", step " + std::to_string(series.step) + ", last " + std::to_string(series.last) +
                " give no number");
  if (series.values && series.last >= static_cast<std::int64_t>(series.values->size()))
    return fail("serial series '" + series.name + "' goes past its list");

  return retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    std::vector<SqlRow> rows;
    const SqlValue product = SqlValue::of(series.product), name = SqlValue::of(series.name);
    auto abandon = [&](const std::string& what) {
      sql->rollback();
      return fail(what);
    };
    if (!sql->beginWrite(error)) return abandon(error);
    if (!sql->exec("INSERT INTO number_series (product, series, start_number, step, next_number) "
                   "VALUES (CAST($1 AS TEXT), CAST($2 AS TEXT), CAST($3 AS BIGINT), "
                   "CAST($4 AS BIGINT), CAST($3 AS BIGINT)) ON CONFLICT (product, series) DO "
                   "NOTHING",
                   {product, name, SqlValue::of(series.start), SqlValue::of(series.step)}, nullptr,
                   error) ||
        !sql->exec(std::string("SELECT start_number, step, next_number FROM number_series "
                               "WHERE product = CAST($1 AS TEXT) AND series = CAST($2 AS TEXT)") +
                       forUpdate(),
                   {product, name}, &rows, error))
      return abandon(error);
    if (rows.empty()) return abandon("serial series '" + series.name + "' vanished");
    const std::int64_t start = number(rows[0][0]), step = number(rows[0][1]);
    std::int64_t next = number(rows[0][2]);
    if (start != series.start || step != series.step)
      return abandon(seriesSettingsError(series, start, step));
    if (!reclaimDead(series.product, series.name, error)) return abandon(error);

    const std::int64_t now = nowUtcMs();
    rows.clear();
    // A number given back comes first: the lowest one whose position the series still has.
    if (!sql->exec("SELECT number, value FROM serial_numbers WHERE product = CAST($1 AS TEXT) "
                   "AND series = CAST($2 AS TEXT) AND state = 'free' AND number <= "
                   "CAST($3 AS BIGINT) ORDER BY number LIMIT 1",
                   {product, name, SqlValue::of(series.last)}, &rows, error))
      return abandon(error);
    ticket = SerialTicket{};
    ticket.product = series.product;
    ticket.series = series.name;
    if (!rows.empty() &&
        (!series.values || decimal(series.valueAt(number(rows[0][0]))) == text(rows[0][1]))) {
      ticket.number = number(rows[0][0]);
      ticket.value = text(rows[0][1]);
      ticket.reused = true;
      if (!sql->exec(
              "UPDATE serial_numbers SET state = 'reserved', holder = CAST($4 AS TEXT), "
              "taken_ms = CAST($5 AS BIGINT), handed_out = handed_out + 1, note = NULL "
              "WHERE product = CAST($1 AS TEXT) AND series = CAST($2 AS TEXT) "
              "AND number = CAST($3 AS BIGINT) AND state = 'free'",
              {product, name, SqlValue::of(ticket.number), SqlValue::of(holder), SqlValue::of(now)},
              nullptr, error))
        return abandon(error);
    } else {
      // The next new number whose value no row of the product holds.
      bool found = false;
      for (int passed = 0; !found; ++passed) {
        if (next < 0 || next > series.last) {
          const std::string lastValue =
              series.values ? decimal(series.values->back()) : std::to_string(series.last);
          return abandon("serial series '" + series.name + "' is used up: its last " +
                         (series.values ? "value is " : "number is ") + lastValue +
                         (series.usedUpNote.empty() ? "" : " " + series.usedUpNote));
        }
        if (passed >= kMaxPassedOver)
          return abandon("serial series '" + series.name + "': the next " +
                         std::to_string(kMaxPassedOver) +
                         " values were all used by other series of the product");
        const std::string value = decimal(series.valueAt(next));
        rows.clear();
        if (!sql->exec("INSERT INTO serial_numbers (product, series, number, value, state, "
                       "holder, taken_ms, handed_out) VALUES (CAST($1 AS TEXT), CAST($2 AS TEXT), "
                       "CAST($3 AS BIGINT), CAST($4 AS TEXT), 'reserved', CAST($5 AS TEXT), "
                       "CAST($6 AS BIGINT), 1) ON CONFLICT DO NOTHING RETURNING number",
                       {product, name, SqlValue::of(next), SqlValue::of(value),
                        SqlValue::of(holder), SqlValue::of(now)},
                       &rows, error))
          return abandon(error);
        if (!rows.empty()) {
          found = true;
          ticket.number = next;
          ticket.value = value;
        }
        // The counter stops at -1 where one more step would run past the column.
        next = next > INT64_MAX - step ? -1 : next + step;
      }
      if (!sql->exec("UPDATE number_series SET next_number = CAST($3 AS BIGINT) "
                     "WHERE product = CAST($1 AS TEXT) AND series = CAST($2 AS TEXT)",
                     {product, name, SqlValue::of(next)}, nullptr, error))
        return abandon(error);
    }
    if (!sql->commit(error)) return abandon(error);
    return {};
  });
}

StoreResult SqlRecordsStore::markWriting(SerialTicket& ticket, const std::string& port) {
  if (readOnly) return fail("opened for reading only");
  StoreResult result = retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    std::vector<SqlRow> rows;
    if (!sql->beginWrite(error) ||
        !sql->exec(
            "UPDATE serial_numbers SET state = 'writing', host = CAST($5 AS TEXT), "
            "port = CAST($6 AS TEXT) WHERE product = CAST($1 AS TEXT) "
            "AND series = CAST($2 AS TEXT) AND number = CAST($3 AS BIGINT) "
            "AND state IN ('reserved', 'writing') AND holder = CAST($4 AS TEXT) "
            "RETURNING number",
            {SqlValue::of(ticket.product), SqlValue::of(ticket.series), SqlValue::of(ticket.number),
             SqlValue::of(holder), SqlValue::of(hostName()), SqlValue::of(port)},
            &rows, error)) {
      sql->rollback();
      return fail(error);
    }
    if (rows.empty()) {
      sql->rollback();
      return fail("serial number " + ticket.value + " is not held by this run any more");
    }
    if (!sql->commit(error)) {
      sql->rollback();
      return fail(error);
    }
    return {};
  });
  ticket.writing = result.ok;
  return result;
}

bool SqlRecordsStore::settleTicket(BoardRecord& record, const SerialTicket& ticket,
                                   std::string& error) {
  const bool doubt = !record.passed && ticket.bytesSent;
  const std::string state = record.passed ? "used" : doubt ? "doubt" : "free";
  std::vector<SqlRow> rows;
  // A record from the journal finds its number as its run left it, or in
  // doubt when another run saw that run gone.
  // A number left in doubt while this run's connection was gone is still
  // this run's (its holder is kept): the run knows what its board came to.
  const char* const held =
      record.journalId.empty()
          ? "AND state IN ('reserved', 'writing', 'doubt') AND holder = CAST($5 AS TEXT)"
          : "AND (state IN ('writing', 'doubt') OR (state = 'reserved' AND holder = "
            "CAST($5 AS TEXT)))";
  if (!sql->exec(
          std::string("UPDATE serial_numbers SET state = CAST($4 AS TEXT), holder = NULL, "
                      "note = CAST($6 AS TEXT) WHERE product = CAST($1 AS TEXT) "
                      "AND series = CAST($2 AS TEXT) AND number = CAST($3 AS BIGINT) ") +
              held + " RETURNING number",
          {SqlValue::of(ticket.product), SqlValue::of(ticket.series), SqlValue::of(ticket.number),
           SqlValue::of(state), SqlValue::of(holder),
           doubt ? SqlValue::of("the board failed after its number was sent: " + record.error)
                 : SqlValue::null()},
          &rows, error))
    return false;
  if (rows.empty()) {
    error = "serial number " + ticket.value + " of series '" + ticket.series +
            "' is not held by this run any more";
    return false;
  }
  record.hasSerial = true;
  record.serialSeries = ticket.series;
  record.serialNumber = ticket.number;
  if (record.serialValue.empty()) record.serialValue = ticket.value;
  record.serialReused = ticket.reused;
  record.serialState = record.passed ? "used" : doubt ? "in doubt" : "returned";
  return true;
}

StoreResult SqlRecordsStore::releaseSerial(const SerialTicket& ticket) {
  if (readOnly) return fail("opened for reading only");
  return retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    // Once being written, the board may hold the number: it is in doubt.
    if (!sql->beginWrite(error) ||
        !sql->exec("UPDATE serial_numbers SET state = CASE state WHEN 'reserved' THEN 'free' "
                   "ELSE 'doubt' END, holder = CASE state WHEN 'reserved' THEN NULL ELSE holder "
                   "END, note = CASE state WHEN 'reserved' THEN NULL "
                   "ELSE 'its run ended while the board was being written' END "
                   "WHERE product = CAST($1 AS TEXT) AND series = CAST($2 AS TEXT) "
                   "AND number = CAST($3 AS BIGINT) AND state IN ('reserved', 'writing') "
                   "AND holder = CAST($4 AS TEXT)",
                   {SqlValue::of(ticket.product), SqlValue::of(ticket.series),
                    SqlValue::of(ticket.number), SqlValue::of(holder)},
                   nullptr, error) ||
        !sql->commit(error)) {
      sql->rollback();
      return fail(error);
    }
    return {};
  });
}

StoreResult SqlRecordsStore::serialsInDoubt(const std::string* product,
                                            std::vector<SerialInDoubt>& numbers) {
  numbers.clear();
  // An older database read as it is keeps no number's life.
  if (schemaVersion() < kNumberLifeSchema) return {};
  std::vector<SqlRow> rows;
  StoreResult listed = retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    rows.clear();
    if (!sql->exec("SELECT product, series, value, state, holder, host, port, note, taken_ms "
                   "FROM serial_numbers WHERE state IN ('doubt', 'writing') "
                   "AND (CAST($1 AS TEXT) IS NULL OR product = CAST($1 AS TEXT)) "
                   "ORDER BY product, taken_ms, series, number",
                   {product ? SqlValue::of(*product) : SqlValue::null()}, &rows, error))
      return fail(error);
    return {};
  });
  if (!listed) return listed;
  for (const SqlRow& row : rows) {
    SerialInDoubt n;
    n.product = text(row[0]);
    n.series = text(row[1]);
    n.value = text(row[2]);
    n.state = text(row[3]);
    n.host = text(row[5]);
    n.port = text(row[6]);
    n.note = text(row[7]);
    n.takenMs = number(row[8]);
    if (n.state == "writing") {
      std::lock_guard<std::mutex> guard(lock);
      n.holderAlive = holderAlive(text(row[4]));
    }
    numbers.push_back(std::move(n));
  }
  return {};
}

StoreResult SqlRecordsStore::settleSerial(const std::string& product, const std::string& value,
                                          SerialSettle how, std::string& done) {
  if (readOnly) return fail("opened for reading only");
  return retrying([&]() -> StoreResult {
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    std::vector<SqlRow> rows;
    auto abandon = [&](const std::string& what) {
      sql->rollback();
      return fail(what);
    };
    const std::string shown =
        "serial number " + value + (product.empty() ? "" : " of product '" + product + "'");
    if (!sql->beginWrite(error) ||
        !sql->exec("SELECT series, state, holder FROM serial_numbers WHERE "
                   "product = CAST($1 AS TEXT) AND value = CAST($2 AS TEXT)",
                   {SqlValue::of(product), SqlValue::of(value)}, &rows, error))
      return abandon(error);
    if (rows.empty()) return abandon(shown + " is not in the records");
    const std::string series = text(rows[0][0]), state = text(rows[0][1]);
    if (state == "writing") {
      if (!reclaimDead(product, series, error)) return abandon(error);
      if (holderAlive(text(rows[0][2])))
        return abandon(shown + " is being written by a run that is still at work");
    } else if (state != "doubt") {
      const std::string says = state == "used"   ? "used by a board that passed"
                               : state == "void" ? "void already"
                               : state == "free" ? "free already"
                                                 : "reserved for a board about to start";
      return abandon(shown + " is not in doubt: it is " + says);
    }
    const bool release = how == SerialSettle::Release;
    if (!sql->exec("UPDATE serial_numbers SET state = CAST($3 AS TEXT), holder = NULL, "
                   "note = CAST($4 AS TEXT) WHERE product = CAST($1 AS TEXT) AND "
                   "value = CAST($2 AS TEXT)",
                   {SqlValue::of(product), SqlValue::of(value),
                    SqlValue::of(std::string(release ? "free" : "void")),
                    SqlValue::of(std::string(release ? "released by " : "voided by ") + userName() +
                                 " at " + std::to_string(nowUtcMs()))},
                   nullptr, error) ||
        !sql->commit(error))
      return abandon(error);
    done = shown + (release ? " is free again: series '" + series + "' hands it out next"
                            : " is void: it is never handed out again");
    return {};
  });
}
