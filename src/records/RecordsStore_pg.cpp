// SPDX-License-Identifier: GPL-3.0-or-later
// The records store on a PostgreSQL server, for several stations on one
// line: the series' counter row is locked (SELECT ... FOR UPDATE) while a
// number is taken, so two stations never get the same one; each connection
// holds an advisory lock of its own that names it as the holder of its
// reservations, so a station that died is known by its lock being gone.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "RecordsSchema.h"
#include "RecordsSql.h"

namespace {

// First key of every advisory lock of ours ("ZELM"); the second is 0 for
// schema set-up, a connection's token otherwise.
constexpr int kLockKey = 0x5A454C4D;
constexpr const char* kConnectTimeoutSeconds = "10";
// How long a run waits for a server that went away (a restart) before it
// gives up on the database for this board.
constexpr std::chrono::milliseconds kReconnectWait{20000};

// libpq's messages end in a line feed and may run over several lines.
std::string oneLine(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string squeezed;
  for (char c : text)
    if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
  return squeezed.empty() ? std::string("unknown error") : squeezed;
}

// A password as the URL or the environment gives it, to be kept out of
// every message (libpq may quote parts of what it was given).
std::string secretOf(const std::string& url) {
  static const std::regex userPassword("^postgres(ql)?://[^:/@?]*:([^@/?]*)@", std::regex::icase);
  static const std::regex queryPassword("[?&]password=([^&]*)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(url, m, userPassword)) return m[2];
  if (std::regex_search(url, m, queryPassword)) return m[1];
  return std::string();
}

std::string scrubbed(std::string text, const std::string& url) {
  const char* env = std::getenv("PGPASSWORD");
  for (const std::string& secret : {secretOf(url), std::string(env ? env : "")}) {
    if (secret.size() < 2) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

class PgConnection : public SqlConnection {
 public:
  explicit PgConnection(PGconn* handle) : conn(handle) {}
  ~PgConnection() override { PQfinish(conn); }

  bool exec(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
            std::string& error) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind == SqlValue::Null) continue;
      texts[i] =
          params[i].kind == SqlValue::Int ? std::to_string(params[i].number) : params[i].text;
      values[i] = texts[i].c_str();
    }
    PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = oneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
      noteFailure(result);
      PQclear(result);
      return false;
    }
    if (rows && status == PGRES_TUPLES_OK) {
      const int n = PQntuples(result), m = PQnfields(result);
      for (int r = 0; r < n; ++r) {
        SqlRow row;
        for (int c = 0; c < m; ++c) {
          if (PQgetisnull(result, r, c))
            row.emplace_back();
          else
            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                         static_cast<std::size_t>(PQgetlength(result, r, c))));
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(result);
    return true;
  }

  // Single-row mode: libpq hands over each row as it arrives instead of
  // collecting the whole result in memory first.
  bool each(const std::string& sql, const std::vector<SqlValue>& params,
            const std::function<bool(const SqlRow&)>& visit, std::string& error) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind == SqlValue::Null) continue;
      texts[i] =
          params[i].kind == SqlValue::Int ? std::to_string(params[i].number) : params[i].text;
      values[i] = texts[i].c_str();
    }
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(conn)) {
      error = oneLine(PQerrorMessage(conn));
      drain();
      return false;
    }
    bool ok = true, more = true;
    SqlRow row;
    while (PGresult* result = PQgetResult(conn)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_SINGLE_TUPLE && more) {
        const int m = PQnfields(result);
        row.resize(static_cast<std::size_t>(m));
        for (int c = 0; c < m; ++c) {
          auto& cell = row[static_cast<std::size_t>(c)];
          if (PQgetisnull(result, 0, c))
            cell.reset();
          else
            cell.emplace(PQgetvalue(result, 0, c),
                         static_cast<std::size_t>(PQgetlength(result, 0, c)));
        }
        if (!visit(row)) {
          // The rest is not wanted: the server stops sending it.
          more = ok = false;
          error = "stopped";
          if (PGcancel* cancel = PQgetCancel(conn)) {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
          }
        }
      } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
                 status != PGRES_COMMAND_OK && more) {
        error = oneLine(PQresultErrorMessage(result));
        ok = false;
      }
      PQclear(result);
    }
    return ok;
  }

  void drain() {
    while (PGresult* result = PQgetResult(conn)) PQclear(result);
  }

  bool script(const std::string& sql, std::string& error) override {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      error = oneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
      noteFailure(result);
    }
    PQclear(result);
    return ok;
  }

  bool beginWrite(std::string& error) override { return script("BEGIN", error); }
  bool lost() override {
    if (dropped || PQstatus(conn) != CONNECTION_OK) return true;
    // After a failure only: libpq may not know yet that the server went away.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
    PGresult* probe = PQexec(conn, "SELECT 1");
    const bool gone = PQresultStatus(probe) != PGRES_TUPLES_OK;
    PQclear(probe);
    return gone;
  }
  // The last statement failed for the connection's sake (class 08, or the
  // server shutting down, 57P01 to 57P03), whatever libpq's status says yet.
  bool dropped = false;
  void noteFailure(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    if (!result || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 || code.empty())
      dropped = dropped || !result || PQstatus(conn) != CONNECTION_OK || !code.empty();
  }
  bool commit(std::string& error) override { return script("COMMIT", error); }
  void rollback() override {
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) PQclear(PQexec(conn, "ROLLBACK"));
  }

  PGconn* conn;
};

class PgStore : public SqlRecordsStore {
 public:
  PgStore(const std::string& shown, PGconn* conn) : connection(conn) {
    where = shown;
    sql = &connection;
  }
  using SqlRecordsStore::setUp;
  using SqlRecordsStore::setUpForReading;
  PgConnection connection;

  // A token no other live connection holds, kept locked for the connection's life.
  bool takeToken(std::string& error) {
    std::random_device device;
    std::mt19937 random(device());
    std::uniform_int_distribution<int> pick(1, 0x7FFFFFFF);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int candidate = pick(random);
      std::vector<SqlRow> rows;
      if (!sql->exec("SELECT pg_try_advisory_lock(CAST($1 AS INTEGER), CAST($2 AS INTEGER))",
                     {SqlValue::of(std::int64_t{kLockKey}), SqlValue::of(std::int64_t{candidate})},
                     &rows, error))
        return false;
      if (!rows.empty() && rows[0][0] && *rows[0][0] == "t") {
        token = candidate;
        holder = "pg:" + std::to_string(token);
        return true;
      }
    }
    error = "no free advisory lock for this connection";
    return false;
  }

 protected:
  std::string upgradeScript(int to) const override {
    return recordsUpgradeScript(to, "BIGSERIAL PRIMARY KEY");
  }
  // Two stations opening a new database at once: the second waits here
  // until the first has made the schema.
  bool lockSchema(std::string& error) override {
    return sql->exec("SELECT pg_advisory_xact_lock(CAST($1 AS INTEGER), 0)",
                     {SqlValue::of(std::int64_t{kLockKey})}, nullptr, error);
  }
  const char* forUpdate() const override { return " FOR UPDATE"; }

  // A holder whose connection's advisory lock is gone died (or lost its
  // connection for good).
  static constexpr const char* kHolderGone =
      "NOT EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "
      "AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database WHERE "
      "datname = current_database()) AND l.classid = CAST(CAST($3 AS BIGINT) AS oid) "
      "AND l.objid = CAST(CAST(substr(serial_numbers.holder, 4) AS BIGINT) AS oid))";

  bool reclaimDead(const std::string& product, const std::string& series,
                   std::string& error) override {
    return sql->exec(
        // The holder of a number in doubt is kept: a run whose connection
        // came back under its token still writes the record it knows.
        std::string("UPDATE serial_numbers SET state = CASE state WHEN 'writing' THEN 'doubt' "
                    "ELSE 'free' END, note = CASE state WHEN 'writing' THEN 'its run ended "
                    "while the board was being written' ELSE NULL END, holder = CASE state WHEN "
                    "'writing' THEN holder ELSE NULL END "
                    "WHERE product = CAST($1 AS TEXT) AND series = CAST($2 AS TEXT) "
                    "AND state IN ('reserved', 'writing') AND holder LIKE 'pg:%' AND ") +
            kHolderGone,
        {SqlValue::of(product), SqlValue::of(series), SqlValue::of(std::int64_t{kLockKey})},
        nullptr, error);
  }

  bool holderAlive(const std::string& who) override {
    if (who == holder) return true;
    if (who.rfind("pg:", 0) != 0) return false;
    std::vector<SqlRow> rows;
    std::string error;
    if (!sql->exec("SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "
                   "AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database WHERE "
                   "datname = current_database()) AND l.classid = CAST(CAST($1 AS BIGINT) AS "
                   "oid) AND l.objid = CAST(CAST($2 AS BIGINT) AS oid)",
                   {SqlValue::of(std::int64_t{kLockKey}),
                    SqlValue::of(std::int64_t{std::strtoll(who.c_str() + 3, nullptr, 10)})},
                   &rows, error))
      return true;  // unknown: taken for alive, so nothing is reclaimed on a guess
    return !rows.empty();
  }

  // A connection that dropped is opened again with back-off within a
  // bounded wait; the session is set up as at the start, under the same
  // holder token when no other connection took it meanwhile.
  bool reopen(std::string& error) override {
    const auto deadline = std::chrono::steady_clock::now() + reconnectWait;
    auto pause = std::chrono::milliseconds(100);
    connection.dropped = false;
    for (;;) {
      PQreset(connection.conn);
      if (PQstatus(connection.conn) == CONNECTION_OK) break;
      if (std::chrono::steady_clock::now() + pause > deadline) {
        error = "the connection was lost and could not be opened again within " +
                std::to_string((reconnectWait.count() + 999) / 1000) +
                " s: " + oneLine(PQerrorMessage(connection.conn));
        return false;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    return startSession(error);
  }

 public:
  void setReconnectWait(std::chrono::milliseconds wait) override { reconnectWait = wait; }
  std::chrono::milliseconds reconnectWait = kReconnectWait;

  bool startSession(std::string& error) {
    // A station that waits on another's lock longer than this has met a fault.
    // A number handed out is on the server's disk before its board is touched,
    // whatever the server's default.
    if (!connection.script("SET lock_timeout = '30s'; SET synchronous_commit = on", error))
      return false;
    if (token != 0) {
      std::vector<SqlRow> rows;
      if (!sql->exec("SELECT pg_try_advisory_lock(CAST($1 AS INTEGER), CAST($2 AS INTEGER))",
                     {SqlValue::of(std::int64_t{kLockKey}), SqlValue::of(std::int64_t{token})},
                     &rows, error))
        return false;
      if (!rows.empty() && rows[0][0] && *rows[0][0] == "t") return true;
    }
    return takeToken(error);
  }
  int token = 0;
};

}  // namespace

namespace {

// A connection to `url`, or nullptr with `error` set (never with a password in it).
PGconn* connectPostgres(const std::string& url, const std::string& prefix, std::string& error) {
  // libpq knows the scheme in small letters only.
  std::string given = url;
  const std::size_t colon = given.find("://");
  for (std::size_t i = 0; i < colon && colon != std::string::npos; ++i)
    given[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(given[i])));
  // The URL's own settings come after the defaults and win over them.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "zelmprogrammer", given.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) {
    error = prefix + "out of memory";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    error = prefix + scrubbed(oneLine(PQerrorMessage(conn)), url);
    PQfinish(conn);
    return nullptr;
  }
  // Server notices ("relation ... already exists, skipping") are no news.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

}  // namespace

OpenedStore openPostgresStore(const std::string& url) {
  OpenedStore opened;
  const std::string shown = shownLocation(url);
  const std::string prefix = "records database " + shown + ": ";
  PGconn* conn = connectPostgres(url, prefix, opened.error);
  if (!conn) return opened;
  auto store = std::make_unique<PgStore>(shown, conn);
  // $ZELMPROG_RECORDS_WAIT: how many seconds a lost server is waited for.
  if (const char* wait = std::getenv("ZELMPROG_RECORDS_WAIT")) {
    char* end = nullptr;
    const long seconds = std::strtol(wait, &end, 10);
    if (end != wait && *end == '\0' && seconds >= 0 && seconds <= 3600)
      store->setReconnectWait(std::chrono::seconds(seconds));
  }
  std::string error;
  if (!store->startSession(error)) {
    opened.error = prefix + scrubbed(error, url);
    return opened;
  }
  StoreResult setUp = store->setUp();
  if (!setUp) {
    opened.error = scrubbed(setUp.error, url);
    return opened;
  }
  opened.store = std::move(store);
  return opened;
}

OpenedStore openPostgresStoreForReading(const std::string& url) {
  OpenedStore opened;
  const std::string shown = shownLocation(url);
  const std::string prefix = "records database " + shown + ": ";
  PGconn* conn = connectPostgres(url, prefix, opened.error);
  if (!conn) return opened;
  auto store = std::make_unique<PgStore>(shown, conn);
  std::string error;
  // A reader takes no token and no schema lock: it never waits for a station.
  if (!store->connection.script("SET default_transaction_read_only = on", error)) {
    opened.error = prefix + scrubbed(error, url);
    return opened;
  }
  StoreResult setUp = store->setUpForReading();
  if (!setUp) {
    opened.error = scrubbed(setUp.error, url);
    return opened;
  }
  opened.store = std::move(store);
  return opened;
}
