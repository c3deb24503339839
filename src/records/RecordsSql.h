// SPDX-License-Identifier: GPL-3.0-or-later
// The records store over a narrow SQL connection: the SQLite and the
// PostgreSQL store share every statement and differ only in the connection,
// the DDL and how they tell a dead holder of a serial number.
#ifndef RECORDSSQL_H
#define RECORDSSQL_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RecordsStore.h"

// A statement parameter: $1, $2, ... in the SQL, bound, never pasted in.
struct SqlValue {
  enum Kind { Null, Int, Text } kind = Null;
  std::int64_t number = 0;
  std::string text;
  static SqlValue null() { return {}; }
  static SqlValue of(std::int64_t n) { return {Int, n, {}}; }
  static SqlValue of(const std::string& s) { return {Text, 0, s}; }
};
using SqlRow = std::vector<std::optional<std::string>>;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // One statement with parameters; its rows, as text, into `rows` when given.
  virtual bool exec(const std::string& sql, const std::vector<SqlValue>& params,
                    std::vector<SqlRow>* rows, std::string& error) = 0;
  // One statement whose rows go to `row` one at a time as the database
  // gives them, never all held at once; `row` returns false to stop.
  virtual bool each(const std::string& sql, const std::vector<SqlValue>& params,
                    const std::function<bool(const SqlRow&)>& row, std::string& error) = 0;
  // Statements without parameters, one after the other.
  virtual bool script(const std::string& sql, std::string& error) = 0;
  // A transaction that writes: SQLite's BEGIN IMMEDIATE; PostgreSQL's BEGIN.
  virtual bool beginWrite(std::string& error) = 0;
  virtual bool commit(std::string& error) = 0;
  virtual void rollback() = 0;
  // The connection itself is gone (a server that went away), not a statement refused.
  virtual bool lost() { return false; }
};

class SqlRecordsStore : public RecordsStore {
 public:
  StoreResult checkSeries(const SerialSeries& series) override;
  StoreResult takeSerial(const SerialSeries& series, SerialTicket& ticket) override;
  StoreResult markWriting(SerialTicket& ticket, const std::string& port) override;
  StoreResult writeRecord(BoardRecord& record, const SerialTicket* ticket) override;
  StoreResult releaseSerial(const SerialTicket& ticket) override;
  StoreResult serialsInDoubt(const std::string* product,
                             std::vector<SerialInDoubt>& numbers) override;
  StoreResult settleSerial(const std::string& product, const std::string& value, SerialSettle how,
                           std::string& done) override;
  StoreResult eachRecord(const RecordFilter& filter,
                         const std::function<bool(const BoardRecord&)>& visit) override;
  StoreResult stats(const RecordFilter& filter, RecordStats& stats) override;
  int schemaVersion() override;
  // One statement that only reads, under the store's lock: reports that
  // count in the database (the lot summary) without loading the records.
  StoreResult read(const std::string& statement, const std::vector<SqlValue>& params,
                   std::vector<SqlRow>& rows);

 protected:
  // Makes or upgrades the schema and proves the database writable, inside
  // one write transaction (serialised against another station doing the same).
  StoreResult setUp();

  // The DDL that takes the schema from version `to` - 1 to `to`.
  virtual std::string upgradeScript(int to) const = 0;
  // Takes the lock that serialises schema set-up, inside the transaction.
  virtual bool lockSchema(std::string& error) = 0;
  // " FOR UPDATE" where the database locks rows so.
  virtual const char* forUpdate() const = 0;
  // Frees the reservations of a series whose holders died, and leaves in
  // doubt the numbers they were writing.
  virtual bool reclaimDead(const std::string& product, const std::string& series,
                           std::string& error) = 0;
  // Whether the holder of a reservation is still at work.
  virtual bool holderAlive(const std::string& who) = 0;
  // Opens a connection that was lost again, within a bounded wait; false
  // when the database cannot be reached (or the store has no such thing).
  virtual bool reopen(std::string&) { return false; }
  // Runs `op` (one whole transaction), and once more after a lost
  // connection was opened again.
  template <class Op>
  StoreResult retrying(Op op) {
    StoreResult result = op();
    for (int attempt = 0; !result && attempt < 2 && sql->lost(); ++attempt) {
      std::string why;
      if (!reopen(why)) return why.empty() ? result : fail(why);
      result = op();
    }
    return result;
  }
  // writeRecord's part for the number, inside its transaction (virtual, so
  // that the records' file and the numbers' file call each other one way only).
  virtual bool settleTicket(BoardRecord& record, const SerialTicket& ticket, std::string& error);
  StoreResult writeRecordOnce(BoardRecord& record, const SerialTicket* ticket);
  // Who holds a reservation made by this object.
  std::string holder;

  // Opened for reading only: checks the schema it finds, and refuses writes.
  StoreResult setUpForReading();
  bool readOnly = false;
  // The schema version found at open (the columns a listing may ask for).
  int openedVersion = kRecordsSchemaVersion;

  SqlConnection* sql = nullptr;
  StoreResult fail(const std::string& what) const;
  std::mutex lock;
};

// The WHERE clause of a filter, with only the conditions it sets, so that the
// database can use its indexes (time, serial number); values are bound as
// $1, $2, ... after those `params` already holds; `table` qualifies the
// columns, `extra` is ANDed on.
std::string recordsWhere(const RecordFilter& filter, std::vector<SqlValue>& params,
                         const std::string& table = std::string(),
                         const std::string& extra = std::string());

// Decimal text to a number; false for anything else.
bool parseInt64(const std::optional<std::string>& text, std::int64_t& value);

#endif
