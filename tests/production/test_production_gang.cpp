// SPDX-License-Identifier: GPL-3.0-or-later
// Serial numbers in a gang: eight simulated adapters on pseudo-terminals, one
// board failing mid-write, and two runs at once sharing one records database
// (an SQLite file, and a real PostgreSQL server).
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <set>

#include "CliTest.h"
#include "ExitCode.h"
#include "GangTest.h"
#include "PgTest.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ClusterEnvironment : public testing::Environment {
 public:
  void TearDown() override { PgCluster::stopShared(); }
};
testing::Environment* const clusterEnvironment =
    testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// Detection, the lock bits, the erase, then "p" and "w" before the first "d".
constexpr int kCommandsBeforeFirstByte = 6 + 3 + 2;
constexpr std::size_t kSerialAt = 0x100;

std::uint32_t bigEndianAt(const Bytes& flash, std::size_t at) {
  return (std::uint32_t(flash[at]) << 24) | (std::uint32_t(flash[at + 1]) << 16) |
         (std::uint32_t(flash[at + 2]) << 8) | flash[at + 3];
}

class ProductionGang : public ::testing::Test {
 protected:
  static constexpr int kBoards = 8;
  void SetUp() override {
    for (int i = 0; i < kBoards; ++i) {
      sims.push_back(std::make_unique<zelmsim::AdapterSim>(zelmsim::ChipKind::AT89S52));
      ASSERT_TRUE(sims.back()->start());
    }
    writeBytes(dir.file("fw.bin"), pattern(200));
  }
  CliRun run(std::vector<std::string> args, const std::vector<int>& slots) {
    for (int slot : slots) {
      args.push_back("-P");
      args.push_back(sims[static_cast<std::size_t>(slot - 1)]->portName());
    }
    CliOptions o;
    o.cwd = dir.path();
    o.env["XDG_DATA_HOME"] = dir.file("data");
    o.env["ZELMPROG_RECORDS"] = "";
    return runZelmprog(args, o);
  }
  std::vector<nlohmann::json> records(const std::string& db) {
    CliOptions o;
    o.cwd = dir.path();
    return jsonLines(runZelmprog({"records", "--records", db, "--json"}, o).out);
  }
  ScopedWorkDir dir;
  std::vector<std::unique_ptr<zelmsim::AdapterSim>> sims;
};

const std::vector<std::string> kSerialArgs = {
    "write",         "fw.bin", "--serial",        "500", "--serial-at", "0x100",
    "--serial-size", "4",      "--serial-format", "be",  "--records",   "r.sqlite"};

TEST_F(ProductionGang, EightBoardsGetDistinctNumbers_TheFailedBoardsNumberGoesToTheNext) {
  sims[2]->muteAfter(kCommandsBeforeFirstByte + 40);
  std::vector<std::string> args = kSerialArgs;
  args.insert(args.end(), {"--report", "run.csv"});
  const CliRun r = run(args, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(r.exitCode, kExitSomeFailed) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Number"));
  const std::string csv = readFile(dir.file("run.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "slot,port,serial,chip,result,code,bytes,seconds,error,finished,crc32,sum,number");

  std::set<std::uint32_t> numbers;
  for (int slot = 1; slot <= kBoards; ++slot) {
    if (slot == 3) continue;
    const std::uint32_t n =
        bigEndianAt(sims[static_cast<std::size_t>(slot - 1)]->flash(), kSerialAt);
    EXPECT_GE(n, 500u);
    EXPECT_LT(n, 508u);
    numbers.insert(n);
  }
  EXPECT_EQ(numbers.size(), 7u) << "every passing board holds a number of its own";

  std::vector<nlohmann::json> rows = records("r.sqlite");
  ASSERT_EQ(rows.size(), 8u);
  std::int64_t returned = -1;
  for (const nlohmann::json& row : rows) {
    const auto number = row["number"].get<std::int64_t>();
    if (row["port"] == sims[2]->slavePath()) {
      EXPECT_EQ(row["passed"], false);
      EXPECT_EQ(row["serial_state"], "returned");
      EXPECT_EQ(row["failure"], "write");
      returned = number;
    } else {
      EXPECT_EQ(row["passed"], true);
      EXPECT_EQ(row["serial_state"], "used");
      // The record names the number the board's flash holds.
      const auto& sim = *std::find_if(sims.begin(), sims.end(),
                                      [&](const auto& s) { return row["port"] == s->slavePath(); });
      EXPECT_EQ(bigEndianAt(sim->flash(), kSerialAt), static_cast<std::uint32_t>(number));
      // The report's row ends with the board's CRC-32, sum and number.
      EXPECT_THAT(csv, HasSubstr("," + row["board_crc32"].get<std::string>() + ",")) << csv;
      EXPECT_THAT(csv, ::testing::ContainsRegex("," + std::to_string(number) + "\n"));
    }
  }
  ASSERT_GE(returned, 500);
  EXPECT_EQ(numbers.count(static_cast<std::uint32_t>(returned)), 0u);

  // Each board's record has its own start and end; stats of the gang count
  // from the first start to the last end (one shared time gave 0 an hour, or millions).
  std::string firstStart = "9", lastEnd;
  for (const nlohmann::json& row : rows) {
    const std::string started = row["started"], ended = row["time"];
    EXPECT_LE(started, ended);
    firstStart = std::min(firstStart, started);
    lastEnd = std::max(lastEnd, ended);
  }
  const CliRun statsRun = run({"stats", "--records", "r.sqlite", "--json"}, {});
  const std::vector<nlohmann::json> stats = jsonLines(statsRun.out);
  ASSERT_EQ(stats.size(), 1u) << statsRun.err;
  EXPECT_EQ(stats[0]["first"], firstStart);
  EXPECT_EQ(stats[0]["last"], lastEnd);
  EXPECT_GT(stats[0]["boards_per_hour"].get<double>(), 0.0);

  // The next board gets the number the failed one gave back.
  sims[2]->clearFaults();
  const CliRun again = run(kSerialArgs, {3});
  ASSERT_EQ(again.exitCode, kExitOk) << again.err;
  EXPECT_THAT(again.err, HasSubstr("serial number " + std::to_string(returned) + " (reused)"));
  EXPECT_EQ(bigEndianAt(sims[2]->flash(), kSerialAt), static_cast<std::uint32_t>(returned));
  rows = records("r.sqlite");
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[8]["serial_reused"], true);
  EXPECT_EQ(rows[8]["number"], returned);
}

TEST_F(ProductionGang, ABoardThatFailedAfterItsNumberWentOutLeavesItInDoubtUntilSettled) {
  // Slot 2 stops answering 300 bytes into the write: past its number at 0x100.
  sims[1]->muteAfter(kCommandsBeforeFirstByte + 300);
  const CliRun r = run(kSerialArgs, {1, 2, 3, 4});
  ASSERT_EQ(r.exitCode, kExitSomeFailed) << r.err;
  // Site 1 takes the first number, as on any gang programmer.
  for (int slot : {1, 2, 3, 4})
    EXPECT_EQ(bigEndianAt(sims[static_cast<std::size_t>(slot - 1)]->flash(), kSerialAt),
              499u + static_cast<unsigned>(slot))
        << "slot " << slot;
  std::vector<nlohmann::json> rows = records("r.sqlite");
  // The records, then the numbers in doubt.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4]["event"], "serial_in_doubt");
  EXPECT_EQ(rows[4]["number"], "501");
  rows.pop_back();
  for (const nlohmann::json& row : rows)
    if (row["port"] == sims[1]->slavePath()) {
      EXPECT_EQ(row["serial_state"], "in doubt");
      EXPECT_EQ(row["number"], 501);
    }
  CliOptions o;
  o.cwd = dir.path();
  const CliRun listed = runZelmprog({"records", "--records", "r.sqlite"}, o);
  EXPECT_THAT(listed.out, HasSubstr("Serial numbers in doubt"));
  EXPECT_THAT(listed.out,
              HasSubstr("  501  in doubt, series 'from 500 step 1', " + sims[1]->slavePath()));
  EXPECT_THAT(listed.out, HasSubstr("501 (in doubt)"));

  // The board is put right: it does not get 501 again.
  sims[1]->clearFaults();
  CliRun again = run(kSerialArgs, {2});
  ASSERT_EQ(again.exitCode, kExitOk) << again.err;
  EXPECT_EQ(bigEndianAt(sims[1]->flash(), kSerialAt), 504u);

  // Checked and found on no board: released, 501 is the next one handed out.
  const CliRun released = runZelmprog({"serials", "release", "501", "--records", "r.sqlite"}, o);
  ASSERT_EQ(released.exitCode, kExitOk) << released.err;
  EXPECT_THAT(released.out, HasSubstr("serial number 501 is free again"));
  again = run(kSerialArgs, {1, 2});
  ASSERT_EQ(again.exitCode, kExitOk) << again.err;
  EXPECT_EQ(bigEndianAt(sims[0]->flash(), kSerialAt), 501u) << "slot 1 first";
  EXPECT_EQ(bigEndianAt(sims[1]->flash(), kSerialAt), 505u);
  // The table: the adapter's serial is not the board's, and "*" is said.
  const std::string table = again.out + again.err;
  EXPECT_THAT(table, HasSubstr("USB serial"));
  EXPECT_THAT(table, Not(HasSubstr("  Serial  ")));
  EXPECT_THAT(table, HasSubstr("501*"));
  EXPECT_THAT(table, HasSubstr("* a number a failed board gave back, used again"));
  const CliRun voided = runZelmprog({"serials", "void", "501", "--records", "r.sqlite"}, o);
  EXPECT_EQ(voided.exitCode, kExitFile);
  EXPECT_THAT(voided.err, HasSubstr("serial number 501 is not in doubt: it is used by a board "
                                    "that passed"));
  // records --number finds the boards of the number as written.
  const std::vector<nlohmann::json> found = jsonLines(
      runZelmprog({"records", "--records", "r.sqlite", "--number", "501", "--json"}, o).out);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["serial_state"], "in doubt");
  EXPECT_EQ(found[1]["serial_state"], "used");
  EXPECT_EQ(found[1]["serial_reused"], true);
}

// Two gangs of four in-process adapters at once on one database.
void twoRunsAtOnce(const ScopedWorkDir& dir, const std::string& db) {
  std::vector<std::string> args = {"write",       "fw.bin", "--serial",  "1",
                                   "--serial-at", "0x100",  "--records", db};
  for (int i = 0; i < 4; ++i) {
    args.push_back("-P");
    args.push_back("sim:89S52");
  }
  CliOptions o;
  o.cwd = dir.path();
  CliProcess a, b;
  ASSERT_TRUE(a.start(args, o));
  ASSERT_TRUE(b.start(args, o));
  const CliRun ra = a.wait(), rb = b.wait();
  ASSERT_EQ(ra.exitCode, kExitOk) << ra.err;
  ASSERT_EQ(rb.exitCode, kExitOk) << rb.err;

  const CliRun listed = runZelmprog({"records", "--records", db, "--json"}, o);
  const std::vector<nlohmann::json> rows = jsonLines(listed.out);
  ASSERT_EQ(rows.size(), 8u);
  std::set<std::int64_t> numbers;
  for (const nlohmann::json& row : rows) {
    EXPECT_EQ(row["serial_state"], "used");
    numbers.insert(row["number"].get<std::int64_t>());
  }
  EXPECT_EQ(numbers, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "no number twice";

  const std::vector<nlohmann::json> stats =
      jsonLines(runZelmprog({"stats", "--records", db, "--json"}, o).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["total"], 8);
  EXPECT_EQ(stats[0]["passed"], 8);
  EXPECT_EQ(stats[0]["yield_percent"], 100.0);
  const CliRun table = runZelmprog({"stats", "--records", db}, o);
  EXPECT_THAT(table.out, HasSubstr("Yield       100.0 %"));
}

TEST_F(ProductionGang, TwoRunsAtOnceOnOneSqliteFileWriteNoNumberTwice) {
  twoRunsAtOnce(dir, dir.file("shared.sqlite"));
}

TEST_F(ProductionGang, TwoRunsAtOnceOnOnePostgresDatabaseWriteNoNumberTwice) {
  std::string url;
  PgCluster* cluster = pgDatabaseOrSkip("gang_runs", url);
  if (!cluster) return;
  twoRunsAtOnce(dir, url);
}

}  // namespace

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

class FourAdapters : public PtyGang {
 protected:
  std::size_t oks(int slot) {
    return occurrences(zelmprog.errSoFar(),
                       "[" + std::to_string(slot) + " " + port(slot) + "] ok: ");
  }
  std::size_t waitingForNew(int slot) {
    return occurrences(zelmprog.errSoFar(), "[" + std::to_string(slot) + " " + port(slot) +
                                                "] waiting for a new board\n");
  }
  void swapBoard(int slot) {
    const std::size_t seen = waitingForNew(slot);
    sim(slot).removeChip();
    ASSERT_TRUE(waitUntil([&] { return waitingForNew(slot) > seen; })) << zelmprog.errSoFar();
    sim(slot).placeNewChip();
  }
  CliProcess zelmprog;
};

TEST_F(FourAdapters, ARepeatRunSurvivesAServerRestartAndDroppedConnectionsBetweenBoards) {
  std::string url, why, error;
  PgCluster* cluster = pgDatabaseOrSkip("repeat_restart", url);
  if (!cluster) return;
  writeBytes(file("fw.bin"), pattern(200));
  CliOptions options;
  options.cwd = dir.path();
  options.env["XDG_DATA_HOME"] = file("data");
  ASSERT_TRUE(
      zelmprog.start(withPorts({"write", "fw.bin", "--repeat", "--serial", "7000", "--serial-at",
                                "0x100", "--serial-format", "be", "--records", url}),
                     options));
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return oks(slot) == 1; })) << zelmprog.errSoFar();

  // The server restarts between boards.
  ASSERT_TRUE(cluster->stopServer(why)) << why;
  ASSERT_TRUE(cluster->startServer(why)) << why;
  for (int slot = 1; slot <= kBoards; ++slot) swapBoard(slot);
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return oks(slot) == 2; })) << zelmprog.errSoFar();

  // Its connection is ended by the server between boards.
  ASSERT_GE(cluster->terminateConnections("repeat_restart", error), 1) << error;
  for (int slot = 1; slot <= kBoards; ++slot) swapBoard(slot);
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return oks(slot) == 3; })) << zelmprog.errSoFar();

  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitOk) << "every board passed\n" << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("FAILED"))) << "no board failed for the database";

  // Twelve records, twelve numbers, each on its board once.
  CliOptions o;
  o.cwd = dir.path();
  const std::vector<nlohmann::json> rows =
      jsonLines(runZelmprog({"records", "--records", url, "--json"}, o).out);
  ASSERT_EQ(rows.size(), 12u);
  std::set<std::int64_t> numbers;
  for (const nlohmann::json& row : rows) {
    EXPECT_EQ(row["passed"], true);
    EXPECT_EQ(row["serial_state"], "used");
    numbers.insert(row["number"].get<std::int64_t>());
  }
  EXPECT_EQ(numbers.size(), 12u);
  EXPECT_EQ(*numbers.begin(), 7000);
  EXPECT_EQ(*numbers.rbegin(), 7011);
}

}  // namespace

namespace {

TEST_F(FourAdapters, APassedBoardsRecordIsHeldLocallyWhileTheServerIsGone) {
  std::string url, why;
  PgCluster* cluster = pgDatabaseOrSkip("held_locally", url);
  if (!cluster) return;
  writeBytes(file("fw.bin"), pattern(200));
  CliOptions options;
  options.cwd = dir.path();
  options.env["XDG_DATA_HOME"] = file("data");
  options.env["ZELMPROG_RECORDS_WAIT"] = "1";
  const std::vector<std::string> args = {"write",       "fw.bin", "--serial",  "3000",
                                         "--serial-at", "0x100",  "--records", url};
  // Case (b) on one board: the server stops at once after the number went out.
  sim(1).setPaced(true);
  std::vector<std::string> first = args;
  first.insert(first.end(), {"-P", port(1)});
  ASSERT_TRUE(zelmprog.start(first, options));
  ASSERT_TRUE(sim(1).waitForCommands(11 + 0x110, 60000));
  ASSERT_TRUE(cluster->stopServer(why)) << why;
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_THAT(r.err, HasSubstr("serial number 3000: the board passed; its record is held "
                               "locally in " +
                               file("data") + "/zelmprogrammer/journal-"));
  ASSERT_TRUE(cluster->startServer(why)) << why;

  // The next run on the database writes it first; 3000 is not handed out again.
  std::vector<std::string> second = args;
  second.insert(second.end(), {"-P", port(2)});
  const CliRun next = runZelmprog(second, options);
  ASSERT_EQ(next.exitCode, kExitOk) << next.err;
  EXPECT_THAT(next.err, HasSubstr("1 record held locally written to "));
  EXPECT_THAT(next.err, HasSubstr("serial number 3001"));
  const std::vector<nlohmann::json> rows =
      jsonLines(runZelmprog({"records", "--records", url, "--json"}, options).out);
  ASSERT_EQ(rows.size(), 2u) << "no number in doubt is left";
  EXPECT_EQ(rows[0]["number"], 3000);
  EXPECT_EQ(rows[0]["serial_state"], "used");
  EXPECT_EQ(rows[1]["number"], 3001);
}

}  // namespace

namespace {

TEST_F(FourAdapters, ARunKilledAfterProgrammingLeavesItsNumberInDoubtNotReissued) {
  writeBytes(file("fw.bin"), pattern(200));
  CliOptions options;
  options.cwd = dir.path();
  options.env["XDG_DATA_HOME"] = file("data");
  const std::vector<std::string> args = {"write",       "fw.bin", "--serial",  "9",
                                         "--serial-at", "0x100",  "--records", "r.sqlite"};
  // Case (d): SIGKILL once the board holds its image and number, before its record.
  sim(1).setPaced(true);
  std::vector<std::string> first = args;
  first.insert(first.end(), {"-P", port(1)});
  ASSERT_TRUE(zelmprog.start(first, options));
  ASSERT_TRUE(sim(1).waitForCommands(11 + 0x104 + 30, 60000)) << "into the verify";
  zelmprog.signal(SIGKILL);
  zelmprog.wait();
  EXPECT_EQ(sim(1).flash()[0x100], 9) << "the board holds its number";

  std::vector<std::string> second = args;
  second.insert(second.end(), {"-P", port(2)});
  const CliRun next = runZelmprog(second, options);
  ASSERT_EQ(next.exitCode, kExitOk) << next.err;
  EXPECT_EQ(sim(2).flash()[0x100], 10) << "9 is not given to another board";
  const CliRun listed = runZelmprog({"records", "--records", "r.sqlite"}, options);
  EXPECT_THAT(listed.out, HasSubstr("  9  in doubt, series 'from 9 step 1', /dev/" + port(1)));
}

}  // namespace
