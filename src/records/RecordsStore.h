// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RECORDSSTORE_H
#define RECORDSSTORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The records of a production run: one row per board, and the serial numbers
// handed out, in an SQLite file (one station) or on a PostgreSQL server
// (several stations sharing one series of numbers). Every operation returns
// its result; none throws. An object serves one thread at a time or many: its
// operations are serialised inside.

struct StoreResult {
  bool ok = true;
  // One line for the user: "records database /x/records.sqlite: ...".
  std::string error;
  explicit operator bool() const { return ok; }
  static StoreResult failure(std::string text) { return {false, std::move(text)}; }
};

// A series of serial numbers: start, start + step, ... up to last. A job with
// a list of values uses start 0, step 1, last = list size - 1 and takes the
// values by the numbers it gets. Values are unique within a product: a value
// that another series of the product used (or holds) is passed over.
struct SerialSeries {
  SerialSeries() = default;
  SerialSeries(std::string name, std::int64_t start = 1, std::int64_t step = 1,
               std::int64_t last = INT64_MAX)
      : name(std::move(name)), start(start), step(step), last(last) {}
  std::string name;
  std::int64_t start = 1;
  std::int64_t step = 1;
  std::int64_t last = INT64_MAX;
  // "" : the whole database is one product.
  std::string product;
  // A list's values by position; null: the value is the number itself.
  std::shared_ptr<const std::vector<std::uint64_t>> values;
  // Said after "is used up: its last number is N", e.g. "(65536 does not fit
  // 2 bytes as le)".
  std::string usedUpNote;
  // The value at position `number`.
  std::uint64_t valueAt(std::int64_t number) const {
    if (!values) return static_cast<std::uint64_t>(number);
    return (*values)[static_cast<std::size_t>(number)];
  }
};

// A number taken for a board: reserved by this process until the board's
// record uses it up (passed), gives it back (failed before its bytes went
// out) or leaves it in doubt (failed after them).
struct SerialTicket {
  std::string product;
  std::string series;
  std::int64_t number = 0;
  // The value written onto the board, decimal.
  std::string value;
  // The number was given back by a failed board, or by a holder that died.
  bool reused = false;
  // markWriting() succeeded: the board may be given the image.
  bool writing = false;
  // The number's bytes may have gone out to the board (set by the caller
  // from what the board's write reported); a failed board then leaves the
  // number in doubt instead of giving it back.
  bool bytesSent = false;
};

// The states of a number, as the records show them.
// "reserved", "writing", "used", "free", "doubt", "void".
struct SerialInDoubt {
  std::string product, series, value;
  std::string state;  // "doubt", or "writing" with its holder gone or alive
  bool holderAlive = false;
  std::string host, port, note;
  std::int64_t takenMs = 0;
};

enum class SerialSettle { Release, Void };

struct BoardStep {
  std::string name;  // "erase", "write", "verify", "lock", "serial"
  bool passed = false;
  std::int64_t durationMs = 0;
  bool operator==(const BoardStep& o) const {
    return name == o.name && passed == o.passed && durationMs == o.durationMs;
  }
};

struct BoardRecord {
  std::int64_t id = 0;      // given by the store
  std::int64_t timeMs = 0;  // when the board ended: UTC, milliseconds since 1970
  // When it started; unknown in records made before the store kept it.
  std::optional<std::int64_t> startMs;
  std::string host, user, version, command, port, adapterSerial, chip, signature;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::uint32_t imageCrc32 = 0;  // the file's image, before any serial number
  std::string imageSha256;
  // What this board got: the CRC-32 of its own image (serial number placed),
  // only when the whole image reached it.
  bool hasBoardCrc = true;
  std::uint32_t boardCrc32 = 0;
  // Bytes of the image that reached the board (written; for verify, matched);
  // unknown in records made before the store kept them.
  std::optional<std::int64_t> bytes;
  // Serial number, when the job has one.
  bool hasSerial = false;
  std::string serialSeries;
  std::int64_t serialNumber = 0;
  std::string serialValue;  // as written to the chip, e.g. the list's value
  bool serialReused = false;
  // "used" for a passed board; "returned" when a failed board gave it back;
  // "in doubt" when it failed after the number's bytes were sent.
  std::string serialState;
  // Set when the record is written from a local journal: it goes in once.
  std::string journalId;
  bool passed = false;
  // Kind of failure for the stats: the step that failed, "" when passed.
  std::string failure;
  int exitCode = 0;
  std::string error;
  std::vector<BoardStep> steps;
  // The station operator's entries: lot, work order and operator ("" for none).
  std::string lot, workOrder, operatorName;
};

// Failed boards include the stopped ones (failure kind "stopped").
enum class ResultFilter { Any, Passed, Failed, Stopped };

// The command of a record is its first word: "write", "verify", "run" (of
// "run job.toml"), "station", ...; programming runs are write, run and station.
constexpr const char* kProgrammingCommands = "programming";

struct RecordFilter {
  std::optional<std::int64_t> fromMs;  // time >= fromMs
  std::optional<std::int64_t> toMs;    // time < toMs
  std::optional<std::int64_t> serial;  // serial number
  std::optional<std::string> port;
  // A command's first word, or kProgrammingCommands; unset: every command.
  std::optional<std::string> command;
  ResultFilter result = ResultFilter::Any;
};

// What `zelmprog stats` shows, counted by the database in one grouped query
// (never by loading the records): the figures of `stats --json`.
struct RecordStats {
  struct Group {
    std::string name;
    std::int64_t total = 0, passed = 0, failed = 0, stopped = 0;
  };
  // A stopped board is neither passed nor failed: the operator ended it.
  std::int64_t total = 0, passed = 0, failed = 0, stopped = 0;
  // Passed boards in per cent of those that passed or failed; 0 without any.
  double yieldPercent = 0;
  // Boards passed or failed over the time from the first board's start to the last one's end
  // (a gang's boards end together); 0 when that time is none.
  double boardsPerHour = 0;
  // The first board's start (its end when the start is unknown), the last one's end.
  std::int64_t firstMs = 0, lastMs = 0;
  std::vector<Group> perPort;     // by port name
  std::vector<Group> perFailure;  // by kind of failure, failed boards only
};

class RecordsStore {
 public:
  virtual ~RecordsStore() = default;

  // Checks a series against the records before any board: a series of that
  // name whose stored start or step differ is refused. Makes it when new.
  virtual StoreResult checkSeries(const SerialSeries& series) = 0;
  // Takes the next number of `series` for a board that starts: the lowest
  // number given back, else the next new one whose value the product has
  // not seen; numbers held by processes that died are given back first
  // (those that were being written are left in doubt).
  virtual StoreResult takeSerial(const SerialSeries& series, SerialTicket& ticket) = 0;
  // Before the first byte of the board's image goes out: the number is
  // marked as being written. A failure means the board must not be touched.
  virtual StoreResult markWriting(SerialTicket& ticket, const std::string& port) = 0;
  // Writes the board's record; with a ticket, in the same transaction its
  // number is used up (record.passed), given back (failed, its bytes not
  // sent) or left in doubt (failed after them). Fills in record.id,
  // serialState and the serial fields from the ticket. A record with a
  // journalId already written is not written again (and succeeds).
  virtual StoreResult writeRecord(BoardRecord& record, const SerialTicket* ticket) = 0;
  // Gives a number back without a record (the run stopped before the
  // board); one already being written is left in doubt instead.
  virtual StoreResult releaseSerial(const SerialTicket& ticket) = 0;
  // Numbers in doubt and numbers being written, of every product when `product` is null.
  virtual StoreResult serialsInDoubt(const std::string* product,
                                     std::vector<SerialInDoubt>& numbers) = 0;
  // A person's word on a number in doubt, after checking its board: Release
  // makes it free to be handed out again, Void retires it for good.
  virtual StoreResult settleSerial(const std::string& product, const std::string& value,
                                   SerialSettle how, std::string& done) = 0;
  // Records that pass the filter, oldest first, one at a time as the
  // database gives them; `visit` returns false to stop early.
  virtual StoreResult eachRecord(const RecordFilter& filter,
                                 const std::function<bool(const BoardRecord&)>& visit) = 0;
  // The same records collected: for a few, never for a whole line's.
  StoreResult listRecords(const RecordFilter& filter, std::vector<BoardRecord>& records);
  virtual StoreResult stats(const RecordFilter& filter, RecordStats& stats) = 0;

  virtual int schemaVersion() = 0;
  // How long a lost connection is tried again before an operation fails
  // (a server's restart); stores without a connection ignore it.
  virtual void setReconnectWait(std::chrono::milliseconds) {}
  // What the user named: a file path or the URL without its password.
  const std::string& location() const { return where; }

 protected:
  std::string where;
};

// The schema this program creates and upgrades to: a version that adds a
// column of the record also gives it as its row's `since` (RecordsColumns.cpp).
constexpr int kRecordsSchemaVersion = 5;

struct OpenedStore {
  std::unique_ptr<RecordsStore> store;
  std::string error;
  explicit operator bool() const { return store != nullptr; }
};

// A postgresql:// or postgres:// URL opens a PostgreSQL store, anything else
// an SQLite file (its folder must exist). The schema is made or upgraded, and
// the database proven writable, before this returns: a database that cannot
// be opened or written fails here with the reason.
OpenedStore openRecordsStore(const std::string& location);
OpenedStore openSqliteStore(const std::string& path);
OpenedStore openPostgresStore(const std::string& url);
// postgresql:// or postgres://, in any case.
bool isPostgresUrl(const std::string& location);
// The location as it may be shown: a PostgreSQL URL without its password.
std::string shownLocation(const std::string& location);

// For `records` and `stats`: opens an existing database to read only. Nothing
// is made, upgraded or locked; a missing SQLite file is "no such records
// database"; a read-only file or folder (a copy, a backup) is read as it is.
// Its store refuses every write.
OpenedStore openRecordsStoreForReading(const std::string& location);
OpenedStore openSqliteStoreForReading(const std::string& path);
OpenedStore openPostgresStoreForReading(const std::string& url);

// $XDG_DATA_HOME/zelmprogrammer/records.sqlite, or ~/.local/share/... when
// XDG_DATA_HOME is unset or not absolute.
std::string defaultRecordsPath();

// A record's time as the records show it and --from/--to take it, in UTC
// with milliseconds: 2027-01-03T19:56:21.724Z.
std::string recordTimeText(std::int64_t ms);
// The store at defaultRecordsPath(), its folders made when missing.
OpenedStore openDefaultRecordsStore();

// Where a store tells of a wait the user should know about ("waiting for
// the records database (locked by another program)"); a front end sets it
// once at its start. Without one, nothing is told.
void setRecordsNotice(void (*notice)(const std::string& text));
void recordsNotice(const std::string& text);

// For the record: milliseconds since 1970 (UTC), this host's name, the user.
std::int64_t nowUtcMs();
std::string hostName();
std::string userName();

#endif
