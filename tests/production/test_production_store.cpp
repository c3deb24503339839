// SPDX-License-Identifier: GPL-3.0-or-later
// The records store against a real SQLite file in a temporary folder and a
// real PostgreSQL server (a throwaway cluster, one for the whole program):
// the same tests for both, with real processes taking serial numbers at once.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PgTest.h"
#include "ProcessHelpers.h"
#include "RecordsSchema.h"
#include "RecordsStore.h"
#include "TestFiles.h"

namespace {

class ClusterEnvironment : public testing::Environment {
 public:
  void TearDown() override { PgCluster::stopShared(); }
};
testing::Environment* const clusterEnvironment =
    testing::AddGlobalTestEnvironment(new ClusterEnvironment);

BoardRecord board(const std::string& port, bool passed, const std::string& failure,
                  std::int64_t timeMs) {
  BoardRecord r;
  r.timeMs = timeMs;
  r.host = "bench-3";
  r.user = "ops";
  r.version = "1.0.0";
  r.command = "zelmprog run job.toml";
  r.port = port;
  r.adapterSerial = "A10K3QZ";
  r.chip = "89S52";
  r.signature = "1E 52 06";
  r.fileName = "blink.hex";
  r.fileSize = 8192;
  r.imageCrc32 = 0xCBF43926;
  r.imageSha256 = std::string(64, 'e');
  r.boardCrc32 = 0xFFFFFFFE;
  r.passed = passed;
  r.failure = failure;
  r.exitCode = passed ? 0 : 6;
  r.error = passed ? "" : "Verify error at 0x0021: the file holds 55, the chip 54";
  r.steps = {{"erase", true, 120}, {"write", true, 9000}, {"verify", passed, 4000}};
  return r;
}

class RecordsStoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    chmod(work.path().c_str(), 0755);
    if (GetParam() == "sqlite") {
      location = work.file("records.sqlite");
      return;
    }
    static int count = 0;
    cluster = pgDatabaseOrSkip("records_" + std::to_string(++count), location);
    if (!cluster) return;
  }

  bool postgres() const { return GetParam() == "postgres"; }

  std::unique_ptr<RecordsStore> open() {
    OpenedStore opened = openRecordsStore(location);
    EXPECT_TRUE(opened) << opened.error;
    return std::move(opened.store);
  }

  // Plain SQL of the test's own, straight to the database.
  std::string query(const std::string& sql) {
    std::string out;
    if (postgres()) {
      PGconn* conn = PQconnectdb(location.c_str());
      PGresult* r = PQexec(conn, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
        out = PQgetvalue(r, 0, 0);
      else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      PQclear(r);
      PQfinish(conn);
      return out;
    }
    sqlite3* db = nullptr;
    sqlite3_open(location.c_str(), &db);
    char* message = nullptr;
    auto first = [](void* text, int, char** values, char**) {
      auto* s = static_cast<std::string*>(text);
      if (s->empty() && values[0]) *s = values[0];
      return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), first, &out, &message) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    return out;
  }

  ScopedWorkDir work;
  PgCluster* cluster = nullptr;
  std::string location;
};

std::string backendName(const testing::TestParamInfo<std::string>& info) {
  return info.param == "sqlite" ? "Sqlite" : "Postgres";
}

}  // namespace

TEST_P(RecordsStoreTest, OpensANewDatabaseAtTheCurrentSchemaVersion) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schemaVersion(), kRecordsSchemaVersion);
  EXPECT_EQ(query("SELECT COUNT(*) FROM schema_version"), "1");
  if (!postgres()) {
    EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  }
  // Opened again, it is as it was.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->schemaVersion(), kRecordsSchemaVersion);
  EXPECT_EQ(query("SELECT COUNT(*) FROM schema_version"), "1");
}

TEST_P(RecordsStoreTest, RecordsComeBackWhole_AndFiltersPickThem) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<BoardRecord> written;
  // Text that would break SQL pasted together goes in as a value.
  const std::string oddPort = "/dev/ttyUSB1'); DROP TABLE boards; --";
  written.push_back(board("/dev/ttyUSB0", true, "", 1000000));
  written.push_back(board(oddPort, false, "verify", 2000000));
  written.push_back(board("/dev/ttyUSB0", false, "erase", 3000000));
  SerialTicket ticket;
  ASSERT_TRUE(store->takeSerial({"s", 500, 1, INT64_MAX}, ticket));
  written.push_back(board("/dev/ttyUSB2", true, "", 4000000));
  written.back().serialValue = "500";
  for (std::size_t i = 0; i < written.size(); ++i) {
    const StoreResult w = store->writeRecord(written[i], i == 3 ? &ticket : nullptr);
    ASSERT_TRUE(w) << w.error;
    EXPECT_GT(written[i].id, 0);
  }
  EXPECT_EQ(written[3].serialNumber, 500);
  EXPECT_EQ(written[3].serialState, "used");

  std::vector<BoardRecord> all;
  ASSERT_TRUE(store->listRecords({}, all));
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const BoardRecord &a = all[i], &w = written[i];
    EXPECT_EQ(a.id, w.id);
    EXPECT_EQ(a.timeMs, w.timeMs);
    EXPECT_EQ(a.host, w.host);
    EXPECT_EQ(a.user, w.user);
    EXPECT_EQ(a.version, w.version);
    EXPECT_EQ(a.command, w.command);
    EXPECT_EQ(a.port, w.port);
    EXPECT_EQ(a.adapterSerial, w.adapterSerial);
    EXPECT_EQ(a.chip, w.chip);
    EXPECT_EQ(a.signature, w.signature);
    EXPECT_EQ(a.fileName, w.fileName);
    EXPECT_EQ(a.fileSize, w.fileSize);
    EXPECT_EQ(a.imageCrc32, w.imageCrc32);
    EXPECT_EQ(a.imageSha256, w.imageSha256);
    EXPECT_EQ(a.boardCrc32, w.boardCrc32);
    EXPECT_EQ(a.hasSerial, w.hasSerial);
    EXPECT_EQ(a.serialSeries, w.serialSeries);
    EXPECT_EQ(a.serialNumber, w.serialNumber);
    EXPECT_EQ(a.serialValue, w.serialValue);
    EXPECT_EQ(a.serialState, w.serialState);
    EXPECT_EQ(a.passed, w.passed);
    EXPECT_EQ(a.failure, w.failure);
    EXPECT_EQ(a.exitCode, w.exitCode);
    EXPECT_EQ(a.error, w.error);
    EXPECT_EQ(a.steps, w.steps);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM boards"), "4");

  auto ids = [&](const RecordFilter& filter) {
    std::vector<BoardRecord> got;
    EXPECT_TRUE(store->listRecords(filter, got));
    std::vector<std::int64_t> out;
    for (const BoardRecord& r : got) out.push_back(r.timeMs / 1000000);
    return out;
  };
  RecordFilter f;
  f.fromMs = 2000000;
  f.toMs = 4000000;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{2, 3}));
  f = {};
  f.port = "/dev/ttyUSB0";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{1, 3}));
  f.port = oddPort;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{2}));
  f = {};
  f.result = ResultFilter::Failed;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{2, 3}));
  f.result = ResultFilter::Passed;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{1, 4}));
  f = {};
  f.serial = 500;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{4}));
}

TEST_P(RecordsStoreTest, StatsGiveYieldRatePerPortAndPerFailure) {
  auto store = open();
  ASSERT_TRUE(store);
  // Ten boards over 30 minutes: 7 pass, 2 fail verify, 1 fails erase.
  const std::int64_t t0 = 1767225600000;
  const std::vector<std::pair<std::string, std::string>> boards = {
      {"A", ""}, {"A", ""},       {"B", "verify"}, {"A", ""}, {"B", ""},
      {"B", ""}, {"A", "verify"}, {"A", ""},       {"B", ""}, {"A", "erase"}};
  for (std::size_t i = 0; i < boards.size(); ++i) {
    BoardRecord r = board(boards[i].first, boards[i].second.empty(), boards[i].second,
                          t0 + static_cast<std::int64_t>(i) * 200000);
    ASSERT_TRUE(store->writeRecord(r, nullptr));
  }
  RecordStats s;
  ASSERT_TRUE(store->stats({}, s));
  EXPECT_EQ(s.total, 10);
  EXPECT_EQ(s.passed, 7);
  EXPECT_EQ(s.failed, 3);
  EXPECT_DOUBLE_EQ(s.yieldPercent, 70.0);
  EXPECT_DOUBLE_EQ(s.boardsPerHour, 20.0);  // 10 boards in 1800 s
  ASSERT_EQ(s.perPort.size(), 2u);
  EXPECT_EQ(s.perPort[0].name, "A");
  EXPECT_EQ(s.perPort[0].total, 6);
  EXPECT_EQ(s.perPort[0].failed, 2);
  EXPECT_EQ(s.perPort[1].name, "B");
  EXPECT_EQ(s.perPort[1].passed, 3);
  ASSERT_EQ(s.perFailure.size(), 2u);
  EXPECT_EQ(s.perFailure[0].name, "verify");
  EXPECT_EQ(s.perFailure[0].total, 2);
  EXPECT_EQ(s.perFailure[1].name, "erase");
  RecordFilter onlyB;
  onlyB.port = "B";
  ASSERT_TRUE(store->stats(onlyB, s));
  EXPECT_EQ(s.total, 4);
  EXPECT_DOUBLE_EQ(s.yieldPercent, 75.0);
}

TEST_P(RecordsStoreTest, AFailedBoardsNumberGoesBackAndTheNextBoardGetsIt) {
  auto store = open();
  ASSERT_TRUE(store);
  const SerialSeries series{"blink", 1000, 5, INT64_MAX};
  SerialTicket a, b, c, d, e, again;
  ASSERT_TRUE(store->takeSerial(series, a));
  ASSERT_TRUE(store->takeSerial(series, b));
  EXPECT_EQ(a.number, 1000);
  EXPECT_EQ(b.number, 1005);
  EXPECT_FALSE(a.reused);
  BoardRecord passed = board("P1", true, "", 1), failed = board("P0", false, "verify", 2);
  ASSERT_TRUE(store->writeRecord(passed, &b));
  ASSERT_TRUE(store->writeRecord(failed, &a));
  EXPECT_EQ(failed.serialState, "returned");
  EXPECT_EQ(query("SELECT state FROM serial_numbers WHERE number = 1000"), "free");
  EXPECT_EQ(query("SELECT state FROM serial_numbers WHERE number = 1005"), "used");

  ASSERT_TRUE(store->takeSerial(series, c));
  EXPECT_EQ(c.number, 1000);
  EXPECT_TRUE(c.reused);
  BoardRecord second = board("P0", true, "", 3);
  ASSERT_TRUE(store->writeRecord(second, &c));
  EXPECT_TRUE(second.serialReused);
  ASSERT_TRUE(store->takeSerial(series, d));
  EXPECT_EQ(d.number, 1010);
  EXPECT_FALSE(d.reused);

  // A number given back without a record (the run stopped) comes back too.
  ASSERT_TRUE(store->takeSerial(series, e));
  EXPECT_EQ(e.number, 1015);
  ASSERT_TRUE(store->releaseSerial(e));
  ASSERT_TRUE(store->takeSerial(series, again));
  EXPECT_EQ(again.number, 1015);
  EXPECT_TRUE(again.reused);

  // A used number cannot be used again.
  BoardRecord twice = board("P1", true, "", 4);
  const StoreResult refused = store->writeRecord(twice, &b);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "records database " + store->location() +
                               ": serial number 1005 of series 'blink' is not held by this run "
                               "any more");
  EXPECT_EQ(query("SELECT COUNT(*) FROM boards"), "3");

  std::vector<BoardRecord> records;
  RecordFilter f;
  f.serial = 1000;
  ASSERT_TRUE(store->listRecords(f, records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].serialState, "returned");
  EXPECT_FALSE(records[0].serialReused);
  EXPECT_EQ(records[1].serialState, "used");
  EXPECT_TRUE(records[1].serialReused);
}

TEST_P(RecordsStoreTest, ASeriesIsUsedUpAtItsLastNumberAndKeepsItsStartAndStep) {
  auto store = open();
  ASSERT_TRUE(store);
  const SerialSeries list{"list", 0, 1, 1};
  SerialTicket t;
  ASSERT_TRUE(store->takeSerial(list, t));
  ASSERT_TRUE(store->takeSerial(list, t));
  EXPECT_EQ(t.number, 1);
  const StoreResult usedUp = store->takeSerial(list, t);
  EXPECT_FALSE(usedUp);
  EXPECT_EQ(usedUp.error, "records database " + store->location() +
                              ": serial series 'list' is used up: its last number is 1");
  const StoreResult moved = store->takeSerial({"list", 10, 1, 20}, t);
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.error, "records database " + store->location() +
                             ": serial series 'list' runs from 0 in steps of 1 in the records, "
                             "not from 10 in steps of 1; give the series another name or the "
                             "settings it has");
}

TEST_P(RecordsStoreTest, ANumberHeldByARunThatDiedIsHandedOutAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  const SerialSeries series{"died", 1, 1, INT64_MAX};
  const std::string location = this->location;
  bool ran = false;
  const std::string taken = runInChild(
      [&]() -> std::string {
        OpenedStore child = openRecordsStore(location);
        if (!child) return "open: " + child.error;
        SerialTicket t;
        const StoreResult r = child.store->takeSerial(series, t);
        if (!r) return "take: " + r.error;
        // Ends without giving the number back or closing the database.
        return std::to_string(t.number);
      },
      false, &ran);
  ASSERT_TRUE(ran);
  ASSERT_EQ(taken, "1");
  // The server sees the dead run's connection go a moment after its end.
  SerialTicket t;
  for (int attempt = 0; attempt < 200; ++attempt) {
    ASSERT_TRUE(store->takeSerial(series, t));
    if (t.number == 1) break;
    ASSERT_TRUE(store->releaseSerial(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(t.number, 1);
  EXPECT_TRUE(t.reused);
  // A live holder's number is left alone.
  SerialTicket next;
  auto other = open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->takeSerial(series, next));
  EXPECT_NE(next.number, 1);
}

TEST_P(RecordsStoreTest, ProcessesTakingNumbersAtOnceNeverGetTheSameOne) {
  ASSERT_TRUE(open());
  constexpr int kProcesses = 4, kBoards = 15;
  const SerialSeries series{"line", 1, 1, INT64_MAX};
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      OpenedStore opened = openRecordsStore(location);
      char byte;
      if (read(go[0], &byte, 1) < 0) _exit(3);
      if (!opened) _exit(2);
      std::ostringstream out;
      for (int i = 0; i < kBoards; ++i) {
        SerialTicket t;
        if (!opened.store->takeSerial(series, t)) _exit(4);
        // Every fourth board fails: its number goes back.
        BoardRecord r = board("P" + std::to_string(p), i % 4 != 3, i % 4 != 3 ? "" : "verify", i);
        if (!opened.store->writeRecord(r, &t)) _exit(5);
        out << t.number << (r.passed ? " passed\n" : " failed\n");
      }
      writeFile(work.file("child" + std::to_string(p)), out.str());
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  // All start at once.
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::multiset<std::int64_t> passed;
  int failed = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream in(readFile(work.file("child" + std::to_string(p))));
    std::int64_t n;
    std::string result;
    while (in >> n >> result) {
      if (result == "passed")
        passed.insert(n);
      else
        ++failed;
    }
  }
  EXPECT_EQ(passed.size(), static_cast<std::size_t>(kProcesses * kBoards - failed));
  for (std::int64_t n : passed) EXPECT_EQ(passed.count(n), 1u) << "number " << n << " used twice";
  EXPECT_EQ(query("SELECT COUNT(*) FROM serial_numbers WHERE state = 'used'"),
            std::to_string(passed.size()));
  EXPECT_EQ(query("SELECT COUNT(DISTINCT serial_number) FROM boards WHERE passed = 1"),
            std::to_string(passed.size()));
  EXPECT_EQ(query("SELECT COUNT(*) FROM serial_numbers WHERE state = 'reserved'"), "0");
  // Numbers given back were handed out again: no more numbers than boards
  // that passed, plus those given back at the end.
  const std::string numbers = query("SELECT COUNT(*) FROM serial_numbers");
  EXPECT_LE(std::stoll(numbers), static_cast<long long>(passed.size() + kProcesses));
}

TEST_P(RecordsStoreTest, RunsOpeningANewDatabaseAtTheSameMomentAllWork) {
  constexpr int kProcesses = 4;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) < 0) _exit(3);
      OpenedStore opened = openRecordsStore(location);
      if (!opened) {
        writeFile(work.file("error" + std::to_string(p)), opened.error);
        _exit(2);
      }
      SerialTicket t;
      BoardRecord r = board("P", true, "", p);
      if (!opened.store->takeSerial({"new", 1, 1, INT64_MAX}, t) ||
          !opened.store->writeRecord(r, &t))
        _exit(4);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (std::size_t p = 0; p < children.size(); ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(children[p], &status, 0), children[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << readFile(work.file("error" + std::to_string(p)));
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM schema_version"), "1");
  EXPECT_EQ(query("SELECT COUNT(DISTINCT serial_number) FROM boards"), std::to_string(kProcesses));
}

TEST_P(RecordsStoreTest, AnOlderSchemaIsUpgradedInPlace_ANewerOneRefused) {
  // A database of version 2 as the release before made it: the list's
  // values 500 and 501 used, and 501 once more by a second list under the
  // same name (the fault this version ends), a number reserved and one free.
  const std::string id = postgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  query("CREATE TABLE schema_version (version INTEGER NOT NULL);" + recordsUpgradeScript(1, id) +
        recordsUpgradeScript(2, id) + "INSERT INTO schema_version VALUES (2);");
  query(
      "INSERT INTO serial_series VALUES ('list serials.txt', 0, 1, 3);"
      "INSERT INTO serial_series VALUES ('from 7 step 1', 7, 1, 9);"
      "INSERT INTO serials VALUES ('list serials.txt', 0, 'used', NULL, 1, 1);"
      "INSERT INTO serials VALUES ('list serials.txt', 1, 'used', NULL, 2, 1);"
      "INSERT INTO serials VALUES ('list serials.txt', 2, 'used', NULL, 3, 1);"
      "INSERT INTO serials VALUES ('from 7 step 1', 7, 'used', NULL, 4, 1);"
      "INSERT INTO serials VALUES ('from 7 step 1', 8, 'reserved', 'pg:1', 5, 1);"
      "INSERT INTO serials VALUES ('from 7 step 1', 9, 'free', NULL, 6, 2);");
  int n = 0;
  for (const char* value : {"500", "501", "501", "7"}) {
    const std::string series = n < 3 ? "'list serials.txt'" : "'from 7 step 1'";
    const int number = n < 3 ? n : 7;
    query(
        "INSERT INTO boards (time_ms, host, user_name, version, command, port, adapter_serial, "
        "chip, signature, file_name, file_size, image_crc32, image_sha256, board_crc32, "
        "serial_series, serial_number, serial_value, serial_reused, serial_state, passed, "
        "failure, exit_code, error) VALUES (" +
        std::to_string(++n) + ", 'h', 'u', '1.0.0', 'write', 'P', '', '89S52', '', 'f.hex', 1, " +
        "0, '', 0, " + series + ", " + std::to_string(number) + ", '" + value +
        "', 0, 'used', 1, '', 0, '')");
  }
  {
    // A reader takes the old schema as it is: no upgrade, no new columns asked for.
    OpenedStore reader = openRecordsStoreForReading(location);
    ASSERT_TRUE(reader) << reader.error;
    std::vector<BoardRecord> records;
    ASSERT_TRUE(reader.store->listRecords({}, records));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(records[0].bytes);
    RecordStats s;
    ASSERT_TRUE(reader.store->stats({}, s));
    EXPECT_EQ(s.total, 4);
    EXPECT_EQ(reader.store->schemaVersion(), 2);
    std::vector<SerialInDoubt> none;
    EXPECT_TRUE(reader.store->serialsInDoubt(nullptr, none)) << "an old schema has none";
  }
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), kRecordsSchemaVersion);
    std::vector<BoardRecord> records;
    ASSERT_TRUE(store->listRecords({}, records));
    ASSERT_EQ(records.size(), 4u) << "every record is kept";
    // A record from before version 3 keeps its board CRC; its bytes are unknown.
    EXPECT_TRUE(records[0].hasBoardCrc);
    EXPECT_FALSE(records[0].bytes);
    EXPECT_FALSE(records[0].startMs);
    EXPECT_EQ(records[0].lot, "");
    // Values, not positions: 500, 501 and 7 are used, once each.
    EXPECT_EQ(query("SELECT COUNT(*) FROM serial_numbers"), "3");
    EXPECT_EQ(query("SELECT COUNT(*) FROM serial_numbers WHERE value IN ('500', '501', '7') AND "
                    "state = 'used'"),
              "3");
    // The counters go on where they were.
    SerialSeries from{"from 7 step 1", 7, 1, 100};
    SerialTicket t;
    ASSERT_TRUE(store->takeSerial(from, t));
    EXPECT_EQ(t.value, "9");
    SerialSeries list{"list serials.txt", 0, 1, 3};
    list.values = std::make_shared<std::vector<std::uint64_t>>(
        std::vector<std::uint64_t>{499, 500, 501, 502});
    ASSERT_TRUE(store->takeSerial(list, t));
    EXPECT_EQ(t.value, "502");
  }
  query("UPDATE schema_version SET version = 9");
  const OpenedStore newer = openRecordsStore(location);
  EXPECT_FALSE(newer);
  EXPECT_NE(newer.error.find(": schema version 9 is newer than the " +
                             std::to_string(kRecordsSchemaVersion) +
                             " this program knows; a later version of it made the database"),
            std::string::npos)
      << newer.error;
}

TEST_P(RecordsStoreTest, StatsCountProgrammingRunsOrTheCommandAsked_StoppedBoardsApart) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Row {
    const char* command;
    bool passed;
    const char* failure;
  };
  // "runner" is no "run": a command is matched by its first word.
  const std::vector<Row> rows = {{"write", true, ""},        {"run job.toml", false, "verify"},
                                 {"station", true, ""},      {"verify", true, ""},
                                 {"info", true, ""},         {"write", false, "stopped"},
                                 {"runner x", false, "port"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BoardRecord r =
        board("P", rows[i].passed, rows[i].failure, 1000 + static_cast<std::int64_t>(i));
    r.command = rows[i].command;
    ASSERT_TRUE(store->writeRecord(r, nullptr));
  }
  struct Case {
    std::optional<std::string> command;
    ResultFilter result;
    std::int64_t total, passed;
    std::vector<std::string> failures;  // commonest first, then by name
  };
  const std::vector<Case> cases = {
      {std::string(kProgrammingCommands), ResultFilter::Any, 4, 2, {"stopped", "verify"}},
      {std::string("run"), ResultFilter::Any, 1, 0, {"verify"}},
      {std::string("write"), ResultFilter::Any, 2, 1, {"stopped"}},
      {std::nullopt, ResultFilter::Any, 7, 4, {"port", "stopped", "verify"}},
      {std::nullopt, ResultFilter::Failed, 3, 0, {"port", "stopped", "verify"}},
      {std::nullopt, ResultFilter::Stopped, 1, 0, {"stopped"}},
      {std::string("lock"), ResultFilter::Any, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.value_or("(any)") + " " + std::to_string(static_cast<int>(c.result)));
    RecordFilter f;
    f.command = c.command;
    f.result = c.result;
    RecordStats s;
    ASSERT_TRUE(store->stats(f, s));
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.passed, c.passed);
    const std::int64_t stopped =
        std::count(c.failures.begin(), c.failures.end(), std::string("stopped"));
    EXPECT_EQ(s.stopped, stopped);
    EXPECT_EQ(s.failed, c.total - c.passed - stopped);
    std::vector<std::string> failures;
    for (const RecordStats::Group& g : s.perFailure) failures.push_back(g.name);
    EXPECT_EQ(failures, c.failures);
    std::vector<BoardRecord> listed;
    ASSERT_TRUE(store->listRecords(f, listed));
    EXPECT_EQ(static_cast<std::int64_t>(listed.size()), c.total);
  }
}

TEST_P(RecordsStoreTest, AGangsBoardsCountFromTheFirstStartToTheLastEnd) {
  auto store = open();
  ASSERT_TRUE(store);
  // Four boards programmed at once: 90 s each, ending within 3 ms.
  const std::int64_t t0 = 1799006181724;
  for (int i = 0; i < 4; ++i) {
    BoardRecord r = board("P" + std::to_string(i), true, "", t0 + 90000 + i);
    r.startMs = t0 + i;
    ASSERT_TRUE(store->writeRecord(r, nullptr));
  }
  RecordStats s;
  ASSERT_TRUE(store->stats({}, s));
  EXPECT_EQ(s.firstMs, t0);
  EXPECT_EQ(s.lastMs, t0 + 90003);
  EXPECT_NEAR(s.boardsPerHour, 4 * 3600000.0 / 90003, 1e-9);
  std::vector<BoardRecord> listed;
  ASSERT_TRUE(store->listRecords({}, listed));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[2].startMs, t0 + 2);
  EXPECT_EQ(listed[2].timeMs, t0 + 90002);
}

TEST_P(RecordsStoreTest, AListingStreamsBoardByBoard_StopsWhenAsked_KeepsEachBoardsSteps) {
  auto store = open();
  ASSERT_TRUE(store);
  // Boards with three steps, none, and one: each keeps its own.
  std::vector<BoardRecord> written;
  for (int i = 0; i < 6; ++i) {
    BoardRecord r = board("P", true, "", 5000 - i);  // listed newest id first
    if (i % 3 == 1) r.steps.clear();
    if (i % 3 == 2) r.steps.resize(1);
    r.hasBoardCrc = i != 1;
    r.bytes = i == 1 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(100 * i);
    ASSERT_TRUE(store->writeRecord(r, nullptr));
    written.insert(written.begin(), r);
  }
  std::vector<BoardRecord> seen;
  ASSERT_TRUE(store->eachRecord({}, [&](const BoardRecord& r) {
    seen.push_back(r);
    return true;
  }));
  ASSERT_EQ(seen.size(), written.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].id, written[i].id);
    EXPECT_EQ(seen[i].steps, written[i].steps);
    EXPECT_EQ(seen[i].hasBoardCrc, written[i].hasBoardCrc);
    EXPECT_EQ(seen[i].bytes, written[i].bytes);
  }
  // A reader that stops early (a closed pipe) ends the query, and the
  // connection serves the next one.
  std::size_t visited = 0;
  EXPECT_TRUE(store->eachRecord({}, [&](const BoardRecord&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2u);
  RecordStats s;
  ASSERT_TRUE(store->stats({}, s));
  EXPECT_EQ(s.total, 6);
  BoardRecord more = board("P", true, "", 9000);
  EXPECT_TRUE(store->writeRecord(more, nullptr));
}

TEST_P(RecordsStoreTest, AReaderNeitherMakesNorWritesNorWaitsForAWriter) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    BoardRecord r = board("P", true, "", 7);
    ASSERT_TRUE(store->writeRecord(r, nullptr));
  }
  // Another program in the middle of a write (a station taking a number,
  // or making the schema): its transaction stays open while we read.
  PGconn* pg = nullptr;
  sqlite3* db = nullptr;
  if (postgres()) {
    pg = PQconnectdb(location.c_str());
    PGresult* r = PQexec(pg,
                         "BEGIN; SELECT pg_advisory_xact_lock(1514490957, 0); "
                         "UPDATE schema_version SET version = version; "
                         "UPDATE boards SET host = host");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  } else {
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE boards SET host = 'changing'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  const auto started = std::chrono::steady_clock::now();
  OpenedStore reader = openRecordsStoreForReading(location);
  ASSERT_TRUE(reader) << reader.error;
  std::vector<BoardRecord> records;
  ASSERT_TRUE(reader.store->listRecords({}, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].host, "bench-3");  // the writer's change is not committed
  RecordStats s;
  ASSERT_TRUE(reader.store->stats({}, s));
  EXPECT_EQ(s.total, 1);
  // A writer's open would have waited for the lock (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  if (pg) {
    PQclear(PQexec(pg, "ROLLBACK"));
    PQfinish(pg);
  }
  if (db) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  // It refuses every write.
  BoardRecord r = board("P", true, "", 8);
  StoreResult w = reader.store->writeRecord(r, nullptr);
  EXPECT_FALSE(w);
  EXPECT_NE(w.error.find("opened for reading only"), std::string::npos) << w.error;
  SerialTicket ticket;
  EXPECT_FALSE(reader.store->takeSerial({"s", 1, 1, 10}, ticket));
  EXPECT_EQ(query("SELECT COUNT(*) FROM boards"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM number_series"), "0");

  if (postgres()) {
    // An auditor's role that may only read: enough for records and stats.
    // Roles are the cluster's: one named after this test's database.
    const std::size_t name = location.find("@/") + 2;
    const std::string role = "auditor_" + location.substr(name, location.find('?') - name);
    query("CREATE ROLE " + role + " LOGIN");
    query("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
    const std::string asAuditor = "postgresql://" + role + location.substr(location.find('@'));
    OpenedStore audit = openRecordsStoreForReading(asAuditor);
    ASSERT_TRUE(audit) << audit.error;
    ASSERT_TRUE(audit.store->listRecords({}, records));
    EXPECT_EQ(records.size(), 1u);
    ASSERT_TRUE(audit.store->stats({}, s));
    EXPECT_EQ(s.total, 1);
    EXPECT_FALSE(openRecordsStore(asAuditor)) << "a writer's open needs to write";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsStoreTest, testing::Values("sqlite", "postgres"),
                         backendName);

TEST(RecordsStoreOpen, ReadingAMissingOrForeignFileFails_ACopyNobodyMayWriteIsRead) {
  ScopedWorkDir work;
  chmod(work.path().c_str(), 0755);
  // A misspelt name: no new empty file.
  const std::string missing = work.file("recrods.sqlite");
  OpenedStore s = openRecordsStoreForReading(missing);
  EXPECT_FALSE(s);
  EXPECT_EQ(s.error, "records database " + missing + ": no such records database");
  EXPECT_FALSE(fileExists(missing));
  s = openRecordsStoreForReading(work.file("no/such/folder/r.sqlite"));
  EXPECT_NE(s.error.find("no such records database"), std::string::npos) << s.error;

  // Another program's SQLite file.
  const std::string foreign = work.file("other.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  s = openRecordsStoreForReading(foreign);
  EXPECT_FALSE(s);
  EXPECT_NE(s.error.find("not a records database"), std::string::npos) << s.error;

  // An auditor's copy: the file and its folder read-only, read by a user
  // who may write neither (WAL's shared-memory file cannot be made there).
  const std::string folder = work.file("copy");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/records.sqlite";
  {
    OpenedStore made = openRecordsStore(file);
    ASSERT_TRUE(made) << made.error;
    BoardRecord r = board("P", false, "verify", 42);
    ASSERT_TRUE(made.store->writeRecord(r, nullptr));
  }
  ASSERT_FALSE(fileExists(file + "-wal"));
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const std::string got = runInChild(
      [&]() {
        OpenedStore reader = openRecordsStoreForReading(file);
        if (!reader) return reader.error;
        RecordStats stats;
        const StoreResult r = reader.store->stats({}, stats);
        if (!r) return r.error;
        std::vector<BoardRecord> records;
        reader.store->listRecords({}, records);
        return std::to_string(stats.total) + " " + std::to_string(stats.failed) + " " +
               std::to_string(records.size());
      },
      true);
  EXPECT_EQ(got, "1 1 1");
  EXPECT_FALSE(fileExists(file + "-shm"));
  chmod(folder.c_str(), 0755);

  // A copy taken with its write-ahead log still full: read as immutable,
  // the log's records would be left out, so it is refused with the reason.
  const std::string live = work.file("live.sqlite"), copy = work.file("copy2");
  ASSERT_TRUE(openRecordsStore(live));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(writer, "PRAGMA wal_autocheckpoint = 0; INSERT INTO schema_version VALUES (3)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
  writeFile(copy + "/r.sqlite", readFile(live));
  writeFile(copy + "/r.sqlite-wal", readFile(live + "-wal"));
  sqlite3_close(writer);
  ASSERT_EQ(chmod(copy.c_str(), 0555), 0);
  const std::string refused = runInChild(
      [&]() {
        OpenedStore reader = openRecordsStoreForReading(copy + "/r.sqlite");
        return reader ? std::string("opened") : reader.error;
      },
      true);
  EXPECT_NE(refused.find("write-ahead log"), std::string::npos) << refused;
  chmod(copy.c_str(), 0755);
}

TEST(RecordsStoreOpen, AnSqliteFileThatCannotBeWrittenFailsAtOpen) {
  ScopedWorkDir work;
  chmod(work.path().c_str(), 0755);
  const std::string folder = work.file("ro");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(giveToUnprivileged(folder));
  // A file made while the folder could be written, then made read-only.
  const std::string file = folder + "/records.sqlite";
  const std::string made = runInChild(
      [&]() {
        OpenedStore s = openRecordsStore(file);
        return s ? std::string("ok") : s.error;
      },
      true);
  ASSERT_EQ(made, "ok");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  std::string error = runInChild(
      [&]() {
        OpenedStore s = openRecordsStore(file);
        return s ? std::string("opened") : s.error;
      },
      true);
  EXPECT_EQ(error, "records database " + file + ": the file cannot be written");

  // A new file in a folder that cannot be written.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const std::string fresh = folder + "/new.sqlite";
  error = runInChild(
      [&]() {
        OpenedStore s = openRecordsStore(fresh);
        return s ? std::string("opened") : s.error;
      },
      true);
  EXPECT_EQ(error.rfind("records database " + fresh + ": unable to open database file", 0), 0u)
      << error;
  EXPECT_NE(error.find(": the folder " + folder + " cannot be written"), std::string::npos)
      << error;
  EXPECT_FALSE(fileExists(fresh));

  // No folder at all, and a folder in the file's place.
  OpenedStore s = openRecordsStore("/dev/null/records.sqlite");
  EXPECT_FALSE(s);
  EXPECT_EQ(s.error.rfind("records database /dev/null/records.sqlite: unable to open database "
                          "file",
                          0),
            0u)
      << s.error;
  s = openRecordsStore(work.path());
  EXPECT_EQ(s.error, "records database " + work.path() + ": not a regular file");
}

TEST(RecordsStoreOpen, APostgresDatabaseThatCannotBeReachedOrWrittenFailsAtOpen) {
  std::string url;
  PgCluster* cluster = pgDatabaseOrSkip("readonly_test", url);
  if (!cluster) return;
  struct Case {
    std::string url;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"postgresql://zelm@/records?host=/nonexistent/folder", "No such file or directory"},
      {"postgresql://%zz", "invalid percent-encoded token"},
      {cluster->url("no_such_database"), "database \"no_such_database\" does not exist"},
      {url + "&options=-c%20default_transaction_read_only%3Don", "read-only transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const OpenedStore s = openRecordsStore(c.url);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error.rfind("records database " + c.url + ": ", 0), 0u) << s.error;
    EXPECT_NE(s.error.find(c.says), std::string::npos) << s.error;
    EXPECT_EQ(s.error.find('\n'), std::string::npos) << s.error;
  }
  // A password never shows.
  const OpenedStore s = openRecordsStore("postgresql://zelm:secret@/x?host=/nonexistent");
  EXPECT_EQ(s.error.find("secret"), std::string::npos) << s.error;
  EXPECT_NE(s.error.find("postgresql://zelm:***@/x"), std::string::npos) << s.error;
}

TEST(RecordsStoreOpen, TheDefaultFileLivesUnderXdgDataHome) {
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(defaultRecordsPath(), "/srv/data/zelmprogrammer/records.sqlite");
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/ops", 1);
  EXPECT_EQ(defaultRecordsPath(), "/home/ops/.local/share/zelmprogrammer/records.sqlite");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(defaultRecordsPath(), "/home/ops/.local/share/zelmprogrammer/records.sqlite");
}

TEST(RecordsStoreOpen, TheDefaultFileIsMadeWithItsFolders) {
  ScopedWorkDir work;
  setenv("XDG_DATA_HOME", work.file("data/share").c_str(), 1);
  const OpenedStore opened = openDefaultRecordsStore();
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(opened) << opened.error;
  EXPECT_EQ(opened.store->location(), work.file("data/share/zelmprogrammer/records.sqlite"));
  EXPECT_TRUE(fileExists(work.file("data/share/zelmprogrammer/records.sqlite")));
}
