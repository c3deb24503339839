// SPDX-License-Identifier: GPL-3.0-or-later
// The records store in an SQLite file: WAL mode, so that listing never waits
// for a board; BEGIN IMMEDIATE around every write, so that two runs on the
// same file take turns instead of failing half-way.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "RecordsSchema.h"
#include "RecordsSql.h"

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How long a run waits for another one's transaction on the same file.
constexpr int kBusyTimeoutMs = 30000;
// A reader waits only for what WAL does not spare it (a recovery, a
// database left in rollback-journal mode).
constexpr int kReadBusyTimeoutMs = 5000;

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), "" when there is no such process.
std::string processStart(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::string();
  // The command name may hold blanks and parentheses: count from the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::string();
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::string();
  return field;
}

// SQLite's own words, with what they mean to a person where they say
// little ("disk I/O error" for a full disk).
std::string sqliteError(sqlite3* db, const std::string& folder) {
  const int code = sqlite3_extended_errcode(db);
  const int err = sqlite3_system_errno(db);
  std::string said = sqlite3_errmsg(db);
  if ((code & 0xFF) == SQLITE_FULL || err == ENOSPC || err == EDQUOT)
    return "the disk holding " + folder + " is full (" + said + ")";
  if (err == EROFS) return "the file system holding " + folder + " is read-only (" + said + ")";
  if ((code & 0xFF) == SQLITE_READONLY || err == EACCES || err == EPERM)
    return "the folder " + folder + " or the file cannot be written (" + said + ")";
  if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED)
    return "locked by another program for over " + std::to_string(kBusyTimeoutMs / 1000) + " s (" +
           said + ")";
  return said;
}

// The first wait on another program's lock is told within a second; the
// wait itself ends at kBusyTimeoutMs.
int busyWait(void* folder, int count) {
  constexpr int kPauseMs = 10;
  if (count * kPauseMs >= kBusyTimeoutMs) return 0;
  if (count == 50) recordsNotice("waiting for the records database (locked by another program)");
  (void)folder;
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  return 1;
}

class SqliteConnection : public SqlConnection {
 public:
  SqliteConnection(sqlite3* handle, std::string folder) : db(handle), folder(std::move(folder)) {}
  ~SqliteConnection() override { sqlite3_close_v2(db); }

  bool exec(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
            std::string& error) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqliteError(db, folder);
      return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (index == 0) continue;
      const SqlValue& v = params[i];
      int rc = SQLITE_OK;
      if (v.kind == SqlValue::Int)
        rc = sqlite3_bind_int64(stmt, index, v.number);
      else if (v.kind == SqlValue::Text)
        rc = sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()),
                               SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) {
        error = sqliteError(db, folder);
        sqlite3_finalize(stmt);
        return false;
      }
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!rows) continue;
      SqlRow row;
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const unsigned char* t = sqlite3_column_text(stmt, c);
          row.emplace_back(t ? std::string(reinterpret_cast<const char*>(t),
                                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                             : std::string());
        }
      }
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      error = sqliteError(db, folder);
      sqlite3_finalize(stmt);
      return false;
    }
    sqlite3_finalize(stmt);
    return true;
  }

  bool each(const std::string& sql, const std::vector<SqlValue>& params,
            const std::function<bool(const SqlRow&)>& visit, std::string& error) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str());
      if (index == 0) continue;
      const SqlValue& v = params[i];
      const int rc = v.kind == SqlValue::Int ? sqlite3_bind_int64(stmt, index, v.number)
                     : v.kind == SqlValue::Text
                         ? sqlite3_bind_text(stmt, index, v.text.data(),
                                             static_cast<int>(v.text.size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return false;
      }
    }
    int rc;
    SqlRow row;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(stmt);
      row.resize(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        auto& cell = row[static_cast<std::size_t>(c)];
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          cell.reset();
          continue;
        }
        const unsigned char* t = sqlite3_column_text(stmt, c);
        cell.emplace(t ? reinterpret_cast<const char*>(t) : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      if (!visit(row)) {
        sqlite3_finalize(stmt);
        error = "stopped";
        return false;
      }
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
  }

  bool script(const std::string& sql, std::string& error) override {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = sqliteError(db, folder);
    sqlite3_free(message);
    return false;
  }

  bool beginWrite(std::string& error) override { return script("BEGIN IMMEDIATE", error); }
  bool commit(std::string& error) override { return script("COMMIT", error); }
  void rollback() override {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  sqlite3* db;
  std::string folder;
};

class SqliteStore : public SqlRecordsStore {
 public:
  SqliteStore(const std::string& path, sqlite3* db) : connection(db, folderOf(path)) {
    where = path;
    sql = &connection;
    host = hostName();
    holder = "sqlite:" + host + ":" + std::to_string(getpid()) + ":" + processStart(getpid());
  }
  using SqlRecordsStore::setUp;
  using SqlRecordsStore::setUpForReading;
  SqliteConnection connection;

 protected:
  std::string upgradeScript(int to) const override {
    return recordsUpgradeScript(to, "INTEGER PRIMARY KEY AUTOINCREMENT");
  }
  // BEGIN IMMEDIATE already holds the file's one write lock.
  bool lockSchema(std::string&) override { return true; }
  const char* forUpdate() const override { return ""; }

  // A holder on this host is dead when its process is gone or is another
  // process under a reused id; holders on other hosts are left alone.
  bool holderAlive(const std::string& who) override {
    if (who == holder) return true;
    const std::string prefix = "sqlite:" + host + ":";
    if (!who.empty() && who.rfind(prefix, 0) != 0) return true;
    if (who.empty()) return false;
    const std::string rest = who.substr(prefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    const std::string start = processStart(pid);
    return pid > 0 && !start.empty() && start == rest.substr(colon + 1);
  }

  bool reclaimDead(const std::string& product, const std::string& series,
                   std::string& error) override {
    std::vector<SqlRow> rows;
    if (!sql->exec("SELECT number, holder, state FROM serial_numbers WHERE product = CAST($1 AS "
                   "TEXT) AND series = CAST($2 AS TEXT) AND state IN ('reserved', 'writing')",
                   {SqlValue::of(product), SqlValue::of(series)}, &rows, error))
      return false;
    for (const SqlRow& row : rows) {
      if (holderAlive(row[1] ? *row[1] : std::string())) continue;
      std::int64_t number = 0;
      parseInt64(row[0], number);
      // A number its dead holder was writing may be on a board: in doubt.
      const bool writing = row[2] && *row[2] == "writing";
      if (!sql->exec("UPDATE serial_numbers SET state = CAST($4 AS TEXT), holder = CASE "
                     "WHEN state = 'writing' THEN holder ELSE NULL END, "
                     "note = CAST($5 AS TEXT) WHERE product = CAST($1 AS TEXT) AND "
                     "series = CAST($2 AS TEXT) AND number = CAST($3 AS BIGINT)",
                     {SqlValue::of(product), SqlValue::of(series), SqlValue::of(number),
                      SqlValue::of(std::string(writing ? "doubt" : "free")),
                      writing ? SqlValue::of(
                                    std::string("its run ended while the board was being written"))
                              : SqlValue::null()},
                     nullptr, error))
        return false;
    }
    return true;
  }

 private:
  std::string host;
};

}  // namespace

OpenedStore openSqliteStore(const std::string& path) {
  OpenedStore opened;
  const std::string prefix = "records database " + path + ": ";
  if (path.empty()) {
    opened.error = "records database: no file named";
    return opened;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    opened.error = prefix + "not a regular file";
    return opened;
  }
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const int err = db ? sqlite3_system_errno(db) : 0;
    opened.error = prefix + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (err != 0) opened.error += std::string(" (") + std::strerror(err) + ")";
    // SQLite's errno may be that of a later probe: the folder is asked itself.
    const std::string folder = folderOf(path);
    struct stat dir;
    struct statvfs fs;
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
      opened.error += ": there is no folder " + folder;
    else if (statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
      opened.error += ": the file system holding " + folder + " is read-only";
    else if (stat(path.c_str(), &st) != 0 && access(folder.c_str(), W_OK) != 0)
      opened.error += ": the folder " + folder + " cannot be written";
    else if (err == ENOSPC)
      opened.error += ": the disk holding " + folder + " is full";
    sqlite3_close_v2(db);
    return opened;
  }
  auto store = std::make_unique<SqliteStore>(path, db);
  if (sqlite3_db_readonly(db, "main") == 1) {
    opened.error = prefix + "the file cannot be written";
    return opened;
  }
  sqlite3_busy_handler(db, busyWait, nullptr);
  std::string error;
  if (!store->connection.script("PRAGMA foreign_keys = ON", error)) {
    opened.error = prefix + error;
    return opened;
  }
  // Switching to WAL needs the file to itself for a moment: a second run
  // opening the same new file at once waits for it.
  std::vector<SqlRow> rows;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    rows.clear();
    if (store->connection.exec("PRAGMA journal_mode = WAL", {}, &rows, error)) break;
    if (sqlite3_errcode(db) != SQLITE_BUSY && sqlite3_errcode(db) != SQLITE_LOCKED) {
      opened.error = prefix + error;
      return opened;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      opened.error = prefix + error;
      return opened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rows.empty() || !rows[0][0] || *rows[0][0] != "wal") {
    opened.error = prefix + "could not switch to WAL mode (the journal stays in " +
                   (rows.empty() || !rows[0][0] ? std::string("an unknown mode") : *rows[0][0]) +
                   " mode)";
    return opened;
  }
  StoreResult setUp = store->setUp();
  if (!setUp) {
    opened.error = setUp.error;
    return opened;
  }
  opened.store = std::move(store);
  return opened;
}

namespace {

// A path as an SQLite URI ("file:" and the path, its special characters escaped).
std::string fileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

}  // namespace

OpenedStore openSqliteStoreForReading(const std::string& path) {
  OpenedStore opened;
  const std::string prefix = "records database " + path + ": ";
  if (path.empty()) {
    opened.error = "records database: no file named";
    return opened;
  }
  // Never made here: a misspelt name is an error, not a new empty database.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    opened.error =
        prefix + (errno == ENOENT || errno == ENOTDIR ? std::string("no such records database")
                                                      : std::string(std::strerror(errno)));
    return opened;
  }
  if (!S_ISREG(st.st_mode)) {
    opened.error = prefix + "not a regular file";
    return opened;
  }
  // First as the file is shared (WAL readers never wait for a writer); a
  // copy in a folder this user cannot write has no room for WAL's shared
  // memory file, and is read as a file nobody changes (SQLite's immutable).
  for (const bool immutable : {false, true}) {
    // Read so, a write-ahead log beside the file would be passed over: its
    // records would be missing from the report.
    struct stat wal;
    if (immutable && stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      opened.error = prefix + "its write-ahead log (" + path +
                     "-wal) cannot be read in a folder this user cannot write; copy both files "
                     "where they can be";
      return opened;
    }
    sqlite3* db = nullptr;
    const std::string name = immutable ? fileUri(path) + "?immutable=1" : path;
    const int flags =
        SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      opened.error = prefix + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return opened;
    }
    sqlite3_busy_timeout(db, kReadBusyTimeoutMs);
    auto store = std::make_unique<SqliteStore>(path, db);
    StoreResult setUp = store->setUpForReading();
    if (setUp) {
      opened.store = std::move(store);
      return opened;
    }
    opened.error = setUp.error;
    const int code = sqlite3_errcode(db) & 0xFF;
    if (immutable || (code != SQLITE_CANTOPEN && code != SQLITE_READONLY)) return opened;
  }
  return opened;
}
