// SPDX-License-Identifier: GPL-3.0-or-later
// A serial number reaches one board only, whatever fails: its life in the
// records (reserved, writing, used, free, in doubt, void), values unique
// within a product, the local journal of passed boards, a PostgreSQL
// connection that drops or a server that restarts, a full disk, a run
// killed while it writes, a lock held by another program.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PgTest.h"
#include "ProcessHelpers.h"
#include "RecordsJournal.h"
#include "RecordsStore.h"
#include "TestFiles.h"

namespace {

BoardRecord boardRecord(bool passed, const std::string& port = "/dev/ttyUSB0") {
  BoardRecord r;
  r.timeMs = nowUtcMs();
  r.host = "bench-3";
  r.user = "ops";
  r.version = "1.0.0";
  r.command = "write";
  r.port = port;
  r.chip = "89S52";
  r.fileName = "blink.hex";
  r.fileSize = 8192;
  r.passed = passed;
  r.failure = passed ? "" : "verify";
  r.exitCode = passed ? 0 : 6;
  r.error = passed ? "" : "Verify error at 0x0021: file 55, flash 54";
  r.steps = {{"erase", true, 120}, {"write", true, 9000}, {"verify", passed, 4000}};
  return r;
}

class Numbers : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    chmod(work.path().c_str(), 0755);
    // The journal lives in the data folder: the test's own.
    const char* data = std::getenv("XDG_DATA_HOME");
    savedData = data ? data : "";
    setenv("XDG_DATA_HOME", work.file("data").c_str(), 1);
    if (GetParam() == "sqlite") {
      location = work.file("records.sqlite");
      return;
    }
    static int count = 0;
    database = "numbers_" + std::to_string(++count);
    cluster = pgDatabaseOrSkip(database, location);
    if (!cluster) return;
  }
  void TearDown() override {
    if (savedData.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", savedData.c_str(), 1);
  }

  bool postgres() const { return GetParam() == "postgres"; }

  std::unique_ptr<RecordsStore> open() {
    OpenedStore opened = openRecordsStore(location);
    EXPECT_TRUE(opened) << opened.error;
    return std::move(opened.store);
  }

  std::vector<std::string> inDoubt(RecordsStore& store) {
    std::vector<SerialInDoubt> numbers;
    EXPECT_TRUE(store.serialsInDoubt(nullptr, numbers));
    std::vector<std::string> values;
    for (const SerialInDoubt& n : numbers)
      values.push_back(n.value + (n.state == "writing" && n.holderAlive ? " writing" : ""));
    return values;
  }

  std::vector<std::string> usedValues(RecordsStore& store) {
    std::vector<BoardRecord> records;
    EXPECT_TRUE(store.listRecords({}, records));
    std::vector<std::string> values;
    for (const BoardRecord& r : records)
      if (r.passed && r.hasSerial) values.push_back(r.serialValue);
    return values;
  }

  ScopedWorkDir work;
  std::string savedData;
  PgCluster* cluster = nullptr;
  std::string database;
  std::string location;
};

std::string backendName(const testing::TestParamInfo<std::string>& info) {
  return info.param == "sqlite" ? "Sqlite" : "Postgres";
}

TEST_P(Numbers, ANumberItsBoardMayHoldIsInDoubtUntilAPersonSettlesIt) {
  auto store = open();
  ASSERT_TRUE(store);
  const SerialSeries series{"blink", 9000, 1};
  SerialTicket a, b, c, t;

  // Failed after its number's bytes went out: in doubt, never handed out again.
  ASSERT_TRUE(store->takeSerial(series, a));
  EXPECT_EQ(a.value, "9000");
  ASSERT_TRUE(store->markWriting(a, "/dev/ttyUSB0"));
  EXPECT_EQ(inDoubt(*store), std::vector<std::string>{"9000 writing"});
  a.bytesSent = true;
  BoardRecord failedLate = boardRecord(false);
  ASSERT_TRUE(store->writeRecord(failedLate, &a));
  EXPECT_EQ(failedLate.serialState, "in doubt");

  // Failed before them: given back, and the next board gets it.
  ASSERT_TRUE(store->takeSerial(series, b));
  EXPECT_EQ(b.value, "9001");
  ASSERT_TRUE(store->markWriting(b, "/dev/ttyUSB1"));
  BoardRecord failedEarly = boardRecord(false);
  ASSERT_TRUE(store->writeRecord(failedEarly, &b));
  EXPECT_EQ(failedEarly.serialState, "returned");
  ASSERT_TRUE(store->takeSerial(series, c));
  EXPECT_EQ(c.value, "9001");
  EXPECT_TRUE(c.reused);
  ASSERT_TRUE(store->markWriting(c, "/dev/ttyUSB1"));
  BoardRecord passed = boardRecord(true);
  ASSERT_TRUE(store->writeRecord(passed, &c));
  EXPECT_EQ(passed.serialState, "used");
  EXPECT_EQ(inDoubt(*store), std::vector<std::string>{"9000"});

  // A run stopped while its board was being written: in doubt as well.
  ASSERT_TRUE(store->takeSerial(series, t));
  EXPECT_EQ(t.value, "9002");
  ASSERT_TRUE(store->markWriting(t, "/dev/ttyUSB2"));
  ASSERT_TRUE(store->releaseSerial(t));
  EXPECT_EQ(inDoubt(*store), (std::vector<std::string>{"9000", "9002"}));

  std::string done;
  StoreResult refused = store->settleSerial("", "9001", SerialSettle::Release, done);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.find("serial number 9001 is not in doubt: it is used by a board that "
                               "passed"),
            std::string::npos)
      << refused.error;
  refused = store->settleSerial("", "12345", SerialSettle::Void, done);
  EXPECT_NE(refused.error.find("serial number 12345 is not in the records"), std::string::npos);

  // Released after its board was checked: the series hands it out next.
  ASSERT_TRUE(store->settleSerial("", "9000", SerialSettle::Release, done));
  EXPECT_EQ(done, "serial number 9000 is free again: series 'blink' hands it out next");
  // Voided: never again.
  ASSERT_TRUE(store->settleSerial("", "9002", SerialSettle::Void, done));
  EXPECT_TRUE(inDoubt(*store).empty());
  ASSERT_TRUE(store->takeSerial(series, t));
  EXPECT_EQ(t.value, "9000");
  EXPECT_TRUE(t.reused);
  ASSERT_TRUE(store->takeSerial(series, t));
  EXPECT_EQ(t.value, "9003") << "9002 is void";

  // A number another run holds cannot be marked or used by this one (one
  // process is one holder to SQLite, so this needs a second connection's token).
  if (!postgres()) return;
  auto other = open();
  ASSERT_TRUE(other);
  const StoreResult notMine = other->markWriting(t, "/dev/ttyUSB3");
  EXPECT_FALSE(notMine);
  EXPECT_NE(notMine.error.find("serial number 9003 is not held by this run any more"),
            std::string::npos)
      << notMine.error;
}

TEST_P(Numbers, ARunKilledWhileItsBoardWasWrittenLeavesTheNumberInDoubt) {
  auto store = open();
  ASSERT_TRUE(store);
  const SerialSeries series{"killed", 100, 1};
  const std::string where = location;
  // Two runs killed (SIGKILL): one after marking its number, one before.
  for (const bool marked : {true, false}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OpenedStore child = openRecordsStore(where);
      SerialTicket t;
      if (!child || !child.store->takeSerial(series, t)) _exit(2);
      if (marked && !child.store->markWriting(t, "/dev/ttyUSB0")) _exit(3);
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  // The server sees a dead run's connection go a moment after its end.
  std::set<std::string> handedOut;
  SerialTicket t;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_TRUE(store->takeSerial(series, t));
    handedOut.insert(t.value);
    if (t.value == "101") break;
    ASSERT_TRUE(store->releaseSerial(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 101, a plain reservation, is reclaimed; 100 was being written.
  EXPECT_EQ(t.value, "101");
  EXPECT_EQ(handedOut.count("100"), 0u);
  EXPECT_EQ(inDoubt(*store), std::vector<std::string>{"100"});
  std::vector<SerialInDoubt> numbers;
  ASSERT_TRUE(store->serialsInDoubt(nullptr, numbers));
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_EQ(numbers[0].state, "doubt");
  EXPECT_EQ(numbers[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(numbers[0].note, "its run ended while the board was being written");
}

TEST_P(Numbers, AValueGoesOnOneBoardOfAProductWhicheverSeriesOrListItComesFrom) {
  auto store = open();
  ASSERT_TRUE(store);
  SerialTicket t;
  const auto passWith = [&](const SerialSeries& series) {
    SerialTicket ticket;
    EXPECT_TRUE(store->takeSerial(series, ticket));
    EXPECT_TRUE(store->markWriting(ticket, "P"));
    BoardRecord r = boardRecord(true);
    EXPECT_TRUE(store->writeRecord(r, &ticket));
    return ticket.value;
  };
  const SerialSeries first{"from 1 step 1", 1, 1};
  EXPECT_EQ(passWith(first), "1");
  EXPECT_EQ(passWith(first), "2");
  EXPECT_EQ(passWith(first), "3");
  // Another series of the same product passes over the values used.
  EXPECT_EQ(passWith({"from 2 step 1", 2, 1}), "4");
  // A list, and a copy of it under another name: values, not positions.
  SerialSeries list{"list serials.txt", 0, 1, 3};
  list.values =
      std::make_shared<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{5, 6, 7, 8});
  EXPECT_EQ(passWith(list), "5");
  SerialSeries copy = list;
  copy.name = "list copy.txt";
  EXPECT_EQ(passWith(copy), "6");
  // The list replaced under its name by 4, 6, 7, 9: 7 is the next unused.
  list.values =
      std::make_shared<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{4, 6, 7, 9});
  EXPECT_EQ(passWith(list), "7");
  EXPECT_EQ(passWith(list), "9");
  const StoreResult usedUp = store->takeSerial(list, t);
  EXPECT_FALSE(usedUp);
  EXPECT_NE(usedUp.error.find("serial series 'list serials.txt' is used up: its last value is 9"),
            std::string::npos)
      << usedUp.error;
  // Another product starts over.
  SerialSeries other{"from 1 step 1", 1, 1};
  other.product = "lamp";
  EXPECT_EQ(passWith(other), "1");

  // A series of the same name with other settings is refused, once, before a board.
  const StoreResult moved = store->checkSeries({"from 1 step 1", 5, 9});
  EXPECT_FALSE(moved);
  EXPECT_NE(moved.error.find("runs from 1 in steps of 1 in the records, not from 5 in steps of 9"),
            std::string::npos)
      << moved.error;
  EXPECT_TRUE(store->checkSeries(first));

  // Whatever the code does, the database refuses a second row of a value.
  const std::vector<std::string> values = usedValues(*store);
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), values.size() - 1)
      << "one value twice only across products (1 in lamp)";
  std::string error;
  bool refused = false;
  if (postgres()) {
    PGconn* conn = PQconnectdb(location.c_str());
    PGresult* r = PQexec(conn,
                         "INSERT INTO serial_numbers (product, series, number, value, state, "
                         "taken_ms, handed_out) VALUES ('', 'rogue', 1, '3', 'used', 0, 1)");
    refused = PQresultStatus(r) != PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(conn);
  } else {
    sqlite3* db = nullptr;
    sqlite3_open(location.c_str(), &db);
    refused = sqlite3_exec(db,
                           "INSERT INTO serial_numbers (product, series, number, value, state, "
                           "taken_ms, handed_out) VALUES ('', 'rogue', 1, '3', 'used', 0, 1)",
                           nullptr, nullptr, nullptr) != SQLITE_OK;
    sqlite3_close(db);
  }
  EXPECT_TRUE(refused) << "the unique index on (product, value)";
}

TEST_P(Numbers, APassedBoardsRecordHeldLocallyIsWrittenOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  SerialTicket t;
  ASSERT_TRUE(store->takeSerial({"held", 3, 1}, t));
  ASSERT_TRUE(store->markWriting(t, "/dev/ttyUSB0"));
  BoardRecord r = boardRecord(true);
  r.serialValue = t.value;
  RecordsJournal journal(location);
  std::string error;
  ASSERT_TRUE(journal.hold(r, &t, error)) << error;
  EXPECT_EQ(journal.held(), 1u);
  EXPECT_EQ(journal.path().rfind(work.file("data") + "/zelmprogrammer/journal-", 0), 0u)
      << journal.path();
  // Another run meanwhile never gets the number.
  auto other = open();
  SerialTicket next;
  ASSERT_TRUE(other->takeSerial({"held", 3, 1}, next));
  EXPECT_EQ(next.value, "4");

  // A replay cut short after its commit: the entry is still in the file.
  BoardRecord first = r;
  ASSERT_TRUE(store->writeRecord(first, &t));
  const RecordsJournal::Replay replayed = RecordsJournal(location).replay(*other);
  EXPECT_EQ(replayed.written, 1);
  EXPECT_EQ(replayed.left, 0);
  EXPECT_EQ(journal.held(), 0u);
  EXPECT_EQ(usedValues(*store), std::vector<std::string>{"3"}) << "written once";
  std::vector<BoardRecord> records;
  ASSERT_TRUE(store->listRecords({}, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].steps, r.steps);
  EXPECT_EQ(records[0].serialState, "used");
  EXPECT_TRUE(inDoubt(*store).empty());

  // A line cut short by a crash is dropped; the entry after it is kept whole.
  { std::ofstream(journal.path(), std::ios::app) << "zelm-journal-1\tcut"; }
  SerialTicket u;
  ASSERT_TRUE(store->takeSerial({"held", 3, 1}, u));
  ASSERT_TRUE(store->markWriting(u, "/dev/ttyUSB0"));
  BoardRecord second = boardRecord(true);
  ASSERT_TRUE(journal.hold(second, &u, error)) << error;
  const RecordsJournal::Replay again = journal.replay(*store);
  EXPECT_EQ(again.written, 1);
  EXPECT_EQ(again.left, 1) << "the cut line is kept for a person";
  EXPECT_EQ(usedValues(*store), (std::vector<std::string>{"3", u.value}));
}

// The journal carries the whole record: a held board's bytes, start, board
// CRC and the station's lot entries reach the database as if written at once.
TEST_P(Numbers, ARecordHeldLocallyKeepsEveryField) {
  auto store = open();
  ASSERT_TRUE(store);
  SerialTicket t;
  ASSERT_TRUE(store->takeSerial({"whole", 20, 1}, t));
  ASSERT_TRUE(store->markWriting(t, "/dev/ttyUSB0"));
  BoardRecord r = boardRecord(true);
  r.startMs = r.timeMs - 15000;
  r.bytes = 1284;
  r.hasBoardCrc = true;
  r.boardCrc32 = 0x6317C0B7;
  r.lot = "L-17";
  r.workOrder = "WO 4711";
  r.operatorName = "Ada";
  RecordsJournal journal(location);
  std::string error;
  ASSERT_TRUE(journal.hold(r, &t, error)) << error;
  const RecordsJournal::Replay replayed = journal.replay(*store);
  EXPECT_EQ(replayed.written, 1);
  std::vector<BoardRecord> records;
  ASSERT_TRUE(store->listRecords({}, records));
  ASSERT_EQ(records.size(), 1u);
  const BoardRecord& got = records[0];
  EXPECT_EQ(got.bytes, r.bytes);
  EXPECT_EQ(got.startMs, r.startMs);
  EXPECT_TRUE(got.hasBoardCrc);
  EXPECT_EQ(got.boardCrc32, r.boardCrc32);
  EXPECT_EQ(got.lot, r.lot);
  EXPECT_EQ(got.workOrder, r.workOrder);
  EXPECT_EQ(got.operatorName, r.operatorName);

  // A board that got nothing keeps having no board CRC after the journal.
  SerialTicket u;
  ASSERT_TRUE(store->takeSerial({"whole", 20, 1}, u));
  ASSERT_TRUE(store->markWriting(u, "/dev/ttyUSB0"));
  BoardRecord none = boardRecord(true);
  none.hasBoardCrc = false;
  none.bytes = 0;
  ASSERT_TRUE(journal.hold(none, &u, error)) << error;
  EXPECT_EQ(journal.replay(*store).written, 1);
  records.clear();
  ASSERT_TRUE(store->listRecords({}, records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[1].hasBoardCrc);
  EXPECT_EQ(records[1].bytes, std::optional<std::int64_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Backends, Numbers, testing::Values("sqlite", "postgres"), backendName);

class PostgresNumbers : public Numbers {};

TEST_P(PostgresNumbers, AConnectionTheServerEndedIsOpenedAgainBeforeABoardFails) {
  auto store = open();
  ASSERT_TRUE(store);
  auto station2 = open();
  ASSERT_TRUE(station2);
  const SerialSeries series{"line", 9000, 1};
  // Case (a): both stations' connections terminated while boards are written.
  SerialTicket a, b, plain;
  ASSERT_TRUE(store->takeSerial(series, a));
  ASSERT_TRUE(store->takeSerial(series, b));
  ASSERT_TRUE(store->takeSerial(series, plain));
  ASSERT_TRUE(store->markWriting(a, "/dev/ttyUSB0"));
  ASSERT_TRUE(store->markWriting(b, "/dev/ttyUSB1"));
  std::string error;
  ASSERT_GE(cluster->terminateConnections(database, error), 2) << error;
  // The other station takes a number meanwhile: never 9000 or 9001, which
  // boards may hold; 9002, only reserved by a connection gone, it may have.
  SerialTicket c;
  ASSERT_TRUE(station2->takeSerial(series, c)) << "its connection is opened again";
  EXPECT_EQ(c.value, "9002");
  EXPECT_EQ(inDoubt(*station2), (std::vector<std::string>{"9000", "9001"}));
  // The first run's connection is opened again under its token: its
  // boards' records go in, and its plain reservation is no longer its own.
  BoardRecord ra = boardRecord(true), rb = boardRecord(true);
  ASSERT_TRUE(store->writeRecord(ra, &a)) << "no board fails for a dropped connection";
  ASSERT_TRUE(store->writeRecord(rb, &b));
  EXPECT_FALSE(store->markWriting(plain, "/dev/ttyUSB2")) << "that board is not touched";
  EXPECT_EQ(usedValues(*store), (std::vector<std::string>{"9000", "9001"}));
  EXPECT_TRUE(inDoubt(*store).empty());
}

TEST_P(PostgresNumbers, AServerStoppedMidGangKeepsEveryRecordAndNoNumberIsReissued) {
  auto store = open();
  ASSERT_TRUE(store);
  store->setReconnectWait(std::chrono::milliseconds(500));
  const SerialSeries series{"gang", 7000, 1};
  // Case (b): a gang of four written and verified, then the server stops at once.
  std::vector<SerialTicket> tickets(4);
  for (SerialTicket& t : tickets) {
    ASSERT_TRUE(store->takeSerial(series, t));
    ASSERT_TRUE(store->markWriting(t, "P"));
  }
  std::string why;
  ASSERT_TRUE(cluster->stopServer(why)) << why;
  RecordsJournal journal(location);
  for (SerialTicket& t : tickets) {
    BoardRecord r = boardRecord(true);
    const StoreResult written = store->writeRecord(r, &t);
    ASSERT_FALSE(written);
    EXPECT_NE(
        written.error.find("the connection was lost and could not be opened again within 1 s"),
        std::string::npos)
        << written.error;
    std::string error;
    ASSERT_TRUE(journal.hold(r, &t, error)) << error;
  }
  EXPECT_EQ(journal.held(), 4u);
  ASSERT_TRUE(cluster->startServer(why)) << why;

  // Another station after the restart: the four numbers are in doubt to it,
  // never handed out.
  auto station2 = open();
  ASSERT_TRUE(station2);
  SerialTicket next;
  ASSERT_TRUE(station2->takeSerial(series, next));
  EXPECT_EQ(next.value, "7004");
  // The records held locally go in at the next chance; the numbers are used.
  const RecordsJournal::Replay replayed = journal.replay(*station2);
  EXPECT_EQ(replayed.written, 4) << replayed.error;
  EXPECT_EQ(usedValues(*station2), (std::vector<std::string>{"7000", "7001", "7002", "7003"}));
  EXPECT_TRUE(inDoubt(*station2).empty());
  // The first run's own store opens its connection again too.
  store->setReconnectWait(std::chrono::milliseconds(20000));
  SerialTicket after;
  ASSERT_TRUE(store->takeSerial(series, after));
  EXPECT_EQ(after.value, "7005");
}

INSTANTIATE_TEST_SUITE_P(Backend, PostgresNumbers, testing::Values("postgres"), backendName);

TEST(NumbersSqlite, AFullDiskIsSaidSo_AndThePassedBoardsRecordIsHeldLocally) {
  if (geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
  ScopedWorkDir work;
  const std::string mountPoint = work.file("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const std::string data = work.file("data");
  bool ran = false;
  // In a mount namespace of its own, so that the tmpfs is the child's alone.
  const std::string said = runInChild(
      [&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(strerror(errno));
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return "skip: private mounts: " + std::string(strerror(errno));
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
          return "skip: tmpfs: " + std::string(strerror(errno));
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        const std::string file = mountPoint + "/records.sqlite";
        OpenedStore opened = openRecordsStore(file);
        if (!opened) return "open: " + opened.error;
        RecordsStore& store = *opened.store;
        SerialTicket t;
        if (!store.takeSerial({"disk", 3, 1}, t) || !store.markWriting(t, "P")) return "take";
        // The rest of the disk taken by another file.
        {
          std::ofstream filler(mountPoint + "/filler", std::ios::binary);
          const std::string block(4096, 'x');
          while (filler.write(block.data(), block.size())) {
          }
        }
        BoardRecord r = boardRecord(true);
        r.error.assign(64 * 1024, 'e');  // more than the disk has left
        const StoreResult written = store.writeRecord(r, &t);
        if (written) return "written on a full disk";
        std::string result = written.error + "\n";
        r.error.clear();
        RecordsJournal journal(file);
        std::string error;
        if (!journal.hold(r, &t, error)) return "hold: " + error;
        // The next run on this file: the number is not handed out again.
        unlink((mountPoint + "/filler").c_str());
        OpenedStore next = openRecordsStore(file);
        if (!next) return "reopen: " + next.error;
        const RecordsJournal::Replay replayed = journal.replay(*next.store);
        SerialTicket after;
        if (!next.store->takeSerial({"disk", 3, 1}, after)) return "take after";
        std::vector<BoardRecord> records;
        next.store->listRecords({}, records);
        result += "replayed " + std::to_string(replayed.written) + ", next " + after.value +
                  ", records " + std::to_string(records.size()) + " " +
                  (records.empty() ? "" : records[0].serialValue + " " + records[0].serialState);
        return result;
      },
      false, &ran);
  ASSERT_TRUE(ran);
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said;
  EXPECT_NE(said.find("records database " + mountPoint + "/records.sqlite: the disk holding " +
                      mountPoint + " is full"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("disk I/O error"), std::string::npos) << said;
  EXPECT_NE(said.find("replayed 1, next 4, records 1 3 used"), std::string::npos) << said;
}

std::vector<std::string> notices;
std::chrono::steady_clock::time_point noticeStart;
double noticeAfter = -1;
void keepNotice(const std::string& text) {
  if (noticeAfter < 0)
    noticeAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - noticeStart).count();
  notices.push_back(text);
}

TEST(NumbersSqlite, ALockHeldByAnotherProgramIsToldWithinASecond) {
  ScopedWorkDir work;
  const std::string file = work.file("records.sqlite");
  auto store = openRecordsStore(file);
  ASSERT_TRUE(store) << store.error;
  // Another program holds the write lock for 1.5 s.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  notices.clear();
  noticeAfter = -1;
  noticeStart = std::chrono::steady_clock::now();
  setRecordsNotice(keepNotice);
  SerialTicket t;
  const StoreResult took = store.store->takeSerial({"locked", 1, 1}, t);
  setRecordsNotice(nullptr);
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(took) << took.error << " (it waits, with a bound, for the lock)";
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "waiting for the records database (locked by another program)");
  EXPECT_LT(noticeAfter, 1.0);
}

TEST(NumbersPostgres, APasswordIsNeverShownAndTheSchemeIsTakenInAnyCase) {
  std::string url;
  PgCluster* cluster = pgDatabaseOrSkip("any_case", url);
  if (!cluster) return;
  // POSTGRESQL:// is a PostgreSQL URL as much as postgresql:// is.
  std::string upper = url;
  for (std::size_t i = 0; i < upper.find("://"); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_TRUE(isPostgresUrl(upper));
  OpenedStore opened = openRecordsStore(upper);
  EXPECT_TRUE(opened) << opened.error;

  for (const std::string& secret :
       {std::string("postgresql://zelm:Secr3tWord@/nodb?host=/nonexistent&port=1"),
        std::string("Postgres://zelm@/nodb?host=/nonexistent&password=Secr3tWord&port=1")}) {
    EXPECT_EQ(shownLocation(secret).find("Secr3tWord"), std::string::npos);
    const OpenedStore failed = openRecordsStore(secret);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error.find("Secr3tWord"), std::string::npos) << failed.error;
    EXPECT_NE(failed.error.find("***"), std::string::npos) << failed.error;
  }
}

}  // namespace
