// SPDX-License-Identifier: GPL-3.0-or-later
// Records at a line's scale: a million boards' records (2^20, one every 30 s,
// a year of a line's work, three steps each) in an SQLite file and in a
// throwaway PostgreSQL cluster, and the real zelmprog asked for its stats,
// one board by number, and one day's records. Wall time and the largest
// resident set of each zelmprog process are measured.
//
//   bench_records [--count N] [--sqlite-only] [--keep DIR] [--as-schema 2]
//                 [--zelmprog PATH]
//
// --as-schema 2 takes the file back to the schema before version 3 (no stats
// index, no bytes column), for an older zelmprog given with --zelmprog.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PgCluster.h"
#include "RecordsStore.h"

#ifndef ZELMPROG_BINARY
#error "ZELMPROG_BINARY must name the zelmprog of this build"
#endif

namespace {

constexpr std::int64_t kDefaultCount = 1048576;
// 2027-01-01T00:00:00Z, and one board every 30 s from then on.
constexpr std::int64_t kStartMs = 1798761600000;
constexpr std::int64_t kSpacingMs = 30000;
constexpr double kStatsSeconds = 0.5;
constexpr double kStatsMegabytes = 50;
constexpr double kLookupSeconds = 0.05;

struct Run {
  int status = -1;
  double wall = 0;
  double maxRssMb = 0;
  std::size_t lines = 0;
};

// zelmprog ARGS with stdout counted in lines (never kept) and stderr dropped.
Run runZelmprog(const std::string& program, const std::vector<std::string>& args) {
  Run run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const double start = bench::wallSeconds();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    close(out[0]);
    close(out[1]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) run.lines += buffer[i] == '\n';
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.wall = bench::wallSeconds() - start;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.maxRssMb = usage.ru_maxrss / 1024.0;
  return run;
}

// The rows, made by the database itself: every 20th board failed verify,
// every 50th record a verify run, eight ports; numbers 1 to N.
std::string boardsInsert(const std::string& series) {
  // Wide enough for milliseconds on PostgreSQL too.
  const std::string i = "CAST(i AS BIGINT)";
  return "INSERT INTO boards (time_ms, host, user_name, version, command, port, adapter_serial, "
         "chip, signature, file_name, file_size, image_crc32, image_sha256, board_crc32, "
         "serial_series, serial_number, serial_value, serial_reused, serial_state, passed, "
         "failure, exit_code, error, bytes, started_ms) SELECT " +
         std::to_string(kStartMs) + " + " + i + " * " + std::to_string(kSpacingMs) +
         ", 'line-3', 'ops', '1.1.0', CASE WHEN " + i +
         " % 50 = 0 THEN 'verify' ELSE 'write' END, '/dev/ttyUSB' || CAST(" + i +
         " % 8 AS TEXT), 'A10K3Q' || CAST(" + i +
         " % 8 AS TEXT), '89S52', '1E 52', 'blink.hex', 8192, 3421780262, "
         "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 123456789, "
         "'from 1 step 1', " +
         i + " + 1, CAST(" + i + " + 1 AS TEXT), 0, CASE WHEN " + i +
         " % 20 = 7 THEN 'returned' ELSE 'used' END, CASE WHEN " + i +
         " % 20 = 7 THEN 0 ELSE 1 END, CASE WHEN " + i +
         " % 20 = 7 THEN 'verify' ELSE '' END, CASE WHEN " + i +
         " % 20 = 7 THEN 6 ELSE 0 END, CASE WHEN " + i +
         " % 20 = 7 THEN 'Verify error at 0x0021: file 55, flash 54' ELSE '' END, 8192, " +
         std::to_string(kStartMs - 90000) + " + " + i + " * " + std::to_string(kSpacingMs) +
         " FROM " + series +
         ";"
         "INSERT INTO board_steps (board_id, seq, name, passed, duration_ms) "
         "SELECT id, 0, 'erase', 1, 120 FROM boards;"
         "INSERT INTO board_steps (board_id, seq, name, passed, duration_ms) "
         "SELECT id, 1, 'write', 1, 9000 FROM boards;"
         "INSERT INTO board_steps (board_id, seq, name, passed, duration_ms) "
         "SELECT id, 2, 'verify', passed, 4000 FROM boards;";
}

// What version 3 brought, taken away again.
const char* const kBackToSchema2 =
    "DROP INDEX boards_stats; ALTER TABLE boards DROP COLUMN bytes;"
    "ALTER TABLE boards DROP COLUMN started_ms;"
    "UPDATE schema_version SET version = 2;";

bool fillSqlite(const std::string& path, std::int64_t count, int asSchema, std::string& error) {
  {
    OpenedStore made = openRecordsStore(path);  // the schema as this build makes it
    if (!made) {
      error = made.error;
      return false;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const std::string series =
      "(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < " +
      std::to_string(count - 1) + ") SELECT i FROM n)";
  std::string sql = "BEGIN;" + boardsInsert(series) + "COMMIT;";
  if (asSchema == 2) sql += kBackToSchema2;
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

bool fillPostgres(const std::string& url, std::int64_t count, int asSchema, std::string& error) {
  {
    OpenedStore made = openRecordsStore(url);
    if (!made) {
      error = made.error;
      return false;
    }
  }
  PGconn* conn = PQconnectdb(url.c_str());
  const std::string series = "generate_series(0, " + std::to_string(count - 1) + ") AS g(i)";
  // VACUUM as a server's autovacuum would have by then: index-only scans need it.
  bool ok = true;
  for (const std::string& sql :
       {"BEGIN;" + boardsInsert(series) + "COMMIT;", std::string("VACUUM ANALYZE boards"),
        std::string(asSchema == 2 ? kBackToSchema2 : "SELECT 1"),
        std::string("VACUUM ANALYZE board_steps")}) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) error = PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) break;
  }
  PQfinish(conn);
  return ok;
}

std::string timeText(std::int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The three asks of the issue and a whole listing, each timed the best of three.
void measure(const std::string& program, const std::string& backend, const std::string& location,
             std::int64_t count, bool older) {
  const auto best = [&](const std::vector<std::string>& args) {
    Run best;
    for (int k = 0; k < 3; ++k) {
      const Run r = runZelmprog(program, args);
      if (k == 0 || r.wall < best.wall) best = r;
      if (r.status != 0) return r;
    }
    return best;
  };
  const std::string n = std::to_string(count);
  // An older zelmprog counts every command and knows no --command.
  const Run stats =
      best(older ? std::vector<std::string>{"stats", "--records", location}
                 : std::vector<std::string>{"stats", "--records", location, "--command", "all"});
  bench::printResult(backend + ": stats of " + n + " records, wall",
                     bench::format("%.3f s", stats.wall), bench::format("%.1f s", kStatsSeconds),
                     stats.status == 0 && stats.wall <= kStatsSeconds);
  bench::printResult(backend + ": stats of " + n + " records, memory",
                     bench::format("%.1f MB", stats.maxRssMb),
                     bench::format("%.0f MB", kStatsMegabytes),
                     stats.status == 0 && stats.maxRssMb <= kStatsMegabytes);
  const Run programming = best({"stats", "--records", location});
  bench::printInfo(backend + ": stats of programming runs (the default), wall",
                   bench::format("%.3f s, %.1f MB", programming.wall, programming.maxRssMb));

  const Run number =
      best({"records", "--records", location, "--number", std::to_string(count / 2), "--json"});
  bench::printResult(backend + ": records --number N, wall", bench::format("%.3f s", number.wall),
                     bench::format("%.2f s", kLookupSeconds),
                     number.status == 0 && number.lines == 1 && number.wall <= kLookupSeconds);

  const std::int64_t day = kStartMs + (count / 2) * kSpacingMs;
  const Run oneDay = best({"records", "--records", location, "--from", timeText(day), "--to",
                           timeText(day + 86400000)});
  const std::size_t expected = static_cast<std::size_t>(86400000 / kSpacingMs) + 1;  // + heading
  bench::printResult(
      backend + ": records of one day (--from/--to), wall",
      bench::format("%.3f s (%zu lines)", oneDay.wall, oneDay.lines),
      bench::format("%.2f s", kLookupSeconds),
      oneDay.status == 0 && oneDay.lines == expected && oneDay.wall <= kLookupSeconds);

  const Run all = runZelmprog(program, {"records", "--records", location, "--csv"});
  bench::printInfo(backend + ": records --csv of all " + n + " records",
                   bench::format("%.2f s, %.1f MB, %zu lines%s", all.wall, all.maxRssMb, all.lines,
                                 all.status == 0 ? "" : " (failed)"));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t count = kDefaultCount;
  bool sqliteOnly = false;
  int asSchema = 0;
  std::string keep, program = ZELMPROG_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atoll(argv[++i]);
    if (a == "--sqlite-only") sqliteOnly = true;
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    if (a == "--as-schema" && i + 1 < argc) asSchema = std::atoi(argv[++i]);
    if (a == "--zelmprog" && i + 1 < argc) program = argv[++i];
  }
  ScopedWorkDir work;
  const std::string folder = keep.empty() ? work.path() : keep;
  std::string error;

  const std::string file = folder + "/records.sqlite";
  std::remove(file.c_str());
  double t = bench::wallSeconds();
  if (!fillSqlite(file, count, asSchema, error)) {
    std::printf("making the SQLite file: %s\n", error.c_str());
    return 1;
  }
  std::printf("SQLite: %lld records made in %.1f s\n", static_cast<long long>(count),
              bench::wallSeconds() - t);
  measure(program, "SQLite", file, count, asSchema == 2);

  if (sqliteOnly) return 0;
  bool absent = false;
  PgCluster* cluster = PgCluster::shared(error, absent);
  if (!cluster) {
    std::printf("PostgreSQL: %s\n", error.c_str());
    bench::printInfo("PostgreSQL", absent ? "not installed, not measured" : "no cluster");
    return absent ? 0 : 1;
  }
  std::string url;
  if (!cluster->createDatabase("bench_records", url, error)) {
    std::printf("PostgreSQL: %s\n", error.c_str());
    PgCluster::stopShared();
    return 1;
  }
  t = bench::wallSeconds();
  if (!fillPostgres(url, count, asSchema, error)) {
    std::printf("PostgreSQL: making the records: %s\n", error.c_str());
    PgCluster::stopShared();
    return 1;
  }
  std::printf("PostgreSQL: %lld records made in %.1f s\n", static_cast<long long>(count),
              bench::wallSeconds() - t);
  measure(program, "PostgreSQL", url, count, asSchema == 2);
  PgCluster::stopShared();
  return 0;
}
