// SPDX-License-Identifier: GPL-3.0-or-later
// The gang runner in this process on sim: links: faults, a stop, --repeat,
// and what a run leaves behind; then the rules of its table and exit code.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "ExitCode.h"
#include "FileIo.h"
#include "GangTest.h"
#include "RunPorts.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Detection and lock bits (6), the erase (3), then "p" and "w".
constexpr int kBeforeFirstByte = 11;

TEST(GangInProcess, FaultsEndTheirBoardsAloneAndNothingIsLeftBehind) {
  const int descriptors = openDescriptorCount();
  const int threads = threadCount();
  {
    SimGang gang;
    const Bytes image = pattern(200);
    gang.adapter(2).hangUpAfter(kBeforeFirstByte + 50);
    // The write ends "w", "r"; the verify starts "p", "w".
    gang.adapter(3).garbageAfter(kBeforeFirstByte + 200 + 2 + 2 + 20);
    std::string output;
    const GangOutcome outcome = gang.run(SimGang::writeJob(image), GangSettings(), &output);
    EXPECT_EQ(outcome.exitCode, 7);
    ASSERT_EQ(outcome.rows.size(), 4u);
    for (const BoardRow& row : outcome.rows) {
      SCOPED_TRACE("board " + std::to_string(row.slot));
      EXPECT_EQ(row.port, "sim:89S52");
      EXPECT_EQ(row.chip, "89S52");
      const bool fine = row.slot == 1 || row.slot == 4;
      EXPECT_EQ(row.code, fine ? 0 : kExitAdapter) << row.error;
      if (fine) {
        EXPECT_EQ(flashPrefix(gang.adapter(row.slot), image.size()), image);
      }
    }
    EXPECT_THAT(outcome.rows[1].error, HasSubstr("Programming stopped at 0x0032: Adapter hung up"));
    EXPECT_THAT(outcome.rows[2].error, HasSubstr("Verify stopped at 0x0014"));
    EXPECT_THAT(output, HasSubstr("4 boards: 2 ok, 2 failed"));
    EXPECT_GT(threadCount(), threads) << "the adapters' own threads, still there";
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(threadCount(), threads);
}

TEST(GangInProcess, AStopEndsEveryBoardWithWAndR) {
  SimGang gang;
  for (int slot = 1; slot <= 4; ++slot) gang.adapter(slot).setPaced(true);
  GangRunner runner(SimGang::writeJob(pattern(800)), gang.boards(), gang.settings());
  std::thread stopper([&] {
    for (int slot = 1; slot <= 4; ++slot)
      EXPECT_TRUE(gang.adapter(slot).waitForCommands(kBeforeFirstByte + 25, 60000));
    runner.requestStop();
  });
  const GangOutcome outcome = runner.run();
  stopper.join();
  EXPECT_EQ(outcome.exitCode, kExitStopped);
  ASSERT_EQ(outcome.rows.size(), 4u);
  for (const BoardRow& row : outcome.rows) {
    SCOPED_TRACE("board " + std::to_string(row.slot));
    EXPECT_EQ(row.code, kExitStopped);
    EXPECT_FALSE(row.stoppedByFailFast);
    EXPECT_THAT(lastCommands(gang.adapter(row.slot), 2), ElementsAre("w", "r"));
  }
}

TEST(GangInProcess, RepeatProgramsEachPlacedBoardUntilStopped) {
  const int descriptors = openDescriptorCount();
  const int threads = threadCount();
  {
    SimGang gang;
    const Bytes image = pattern(100);
    GangSettings settings = gang.settings();
    settings.repeat = true;
    GangRunner runner(SimGang::writeJob(image), gang.boards(), settings);
    GangOutcome outcome;
    std::thread loop([&] { outcome = runner.run(); });
    const auto seen = [&](const std::string& what) {
      const std::string text = gang.output();
      std::size_t count = 0;
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
      return count;
    };
    ASSERT_TRUE(waitUntil([&] { return seen("] ok: ") == 4; })) << gang.output();
    for (int slot = 1; slot <= 4; ++slot) gang.adapter(slot).removeChip();
    ASSERT_TRUE(waitUntil([&] { return seen("] waiting for a new board\n") == 4; }))
        << gang.output();
    for (int slot = 1; slot <= 4; ++slot) gang.adapter(slot).placeNewChip();
    ASSERT_TRUE(waitUntil([&] { return seen("] ok: ") == 8; })) << gang.output();
    runner.requestStop();
    loop.join();
    EXPECT_EQ(outcome.exitCode, kExitOk) << "stopped between boards";
    // Counted, not kept: one row stays for each outcome.
    EXPECT_EQ(outcome.counts.boards, 8);
    EXPECT_EQ(outcome.counts.ok, 8);
    ASSERT_EQ(outcome.rows.size(), 1u);
    for (const BoardRow& row : outcome.rows) EXPECT_TRUE(row.ok()) << row.error;
    for (int slot = 1; slot <= 4; ++slot) {
      EXPECT_EQ(flashPrefix(gang.adapter(slot), image.size()), image);
      EXPECT_EQ(countOf(gang.adapter(slot).commands(), "e"), 2u) << "two boards erased";
    }
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(threadCount(), threads);
}

// --- the rules of the outcome ---

BoardRow row(int slot, int code, bool byFailFast = false) {
  BoardRow r;
  r.slot = slot;
  r.code = code;
  r.stoppedByFailFast = byFailFast;
  return r;
}

struct ExitCase {
  const char* name;
  std::vector<BoardRow> rows;
  bool signal;
  int code;
};

TEST(GangExitCode, OneCodeForAWholeRun) {
  const std::vector<ExitCase> cases = {
      {"AllOk", {row(1, 0), row(2, 0)}, false, 0},
      {"SomeFailed", {row(1, 0), row(2, 4)}, false, 7},
      {"AllFailedAlike", {row(1, 6), row(2, 6), row(3, 6)}, false, 6},
      {"AllFailedDifferently", {row(1, 4), row(2, 5)}, false, 7},
      {"SignalStoppedOne", {row(1, 0), row(2, 130)}, true, 130},
      {"SignalBetweenBoards", {row(1, 0), row(2, 0)}, true, 0},
      {"SignalBeforeAnyBoard", {}, true, 130},
      {"FailFastOneReason", {row(1, 4), row(2, 130, true), row(3, 130, true)}, false, 4},
      {"FailFastAfterASuccess", {row(1, 0), row(2, 4), row(3, 130, true)}, false, 7},
  };
  for (const ExitCase& c : cases) EXPECT_EQ(gangExitCode(c.rows, c.signal), c.code) << c.name;
}

TEST(GangReport, CsvQuotesWhatNeedsItAndJsonLinesByName) {
  BoardRow r = row(3, 4);
  r.port = "/dev/ttyUSB2";
  r.chip = "89S52";
  r.bytes = 12;
  r.seconds = 1.5;
  r.error = "No reply from adapter to \"d12d\" within 1000 ms, twice";
  r.finishedAt = "2026-01-02T03:04:05Z";
  EXPECT_EQ(reportText("run.csv", {r}),
            "slot,port,serial,chip,result,code,bytes,seconds,error,finished\n"
            "3,/dev/ttyUSB2,,89S52,FAILED,4,12,1.50,\"No reply from adapter to \"\"d12d\"\" "
            "within 1000 ms, twice\",2026-01-02T03:04:05Z\n");
  const std::vector<nlohmann::json> lines = jsonLines(reportText("run.jsonl", {r, row(4, 0)}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"], r.error);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[1]["ok"], true);
}

TEST(GangPorts, LogNamesAfterThePortAndNeverTwiceTheSame) {
  std::vector<PortSpec> ports(5);
  std::string error;
  const char* given[] = {"ttyUSB0", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", "sim:89S52",
                         "sim:89S52", "/tmp/x/tty"};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(parsePortName(given[i], ports[i], error));
  EXPECT_THAT(logFileNames(ports),
              ElementsAre("ttyUSB0.log", "serial_by-id_usb-FTDI_A1-if00-port0.log",
                          "sim:89S52-3.log", "sim:89S52-4.log", "_tmp_x_tty.log"));
}

TEST(GangPorts, LogFolderMadeWithItsParents) {
  ScopedWorkDir dir;
  std::string error;
  EXPECT_TRUE(makeDirectories("a/b/c", error)) << error;
  struct stat st;
  EXPECT_EQ(stat("a/b/c", &st), 0);
  EXPECT_TRUE(makeDirectories(dir.file("a/b/c"), error)) << "an existing one is fine";
  writeFile("plain", "x");
  EXPECT_FALSE(makeDirectories("plain/logs", error));
  EXPECT_THAT(error, HasSubstr("plain/logs"));
}

}  // namespace
