// SPDX-License-Identifier: GPL-3.0-or-later
// --repeat, the production loop: each adapter programs a board, waits until
// it is taken away and a new one placed, and programs that one, on its own,
// until SIGINT. The boards are taken away and placed by the simulated
// adapters in this process, and by zelm-adapter-sim on its signals.
#include <gmock/gmock.h>
#include <signal.h>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

class Repeat : public PtyGang {
 protected:
  std::string prefix(int slot) const { return "[" + std::to_string(slot) + " " + port(slot) + "]"; }
  std::size_t oks(int slot) { return occurrences(zelmprog.errSoFar(), prefix(slot) + " ok: "); }
  std::size_t failures(int slot) {
    return occurrences(zelmprog.errSoFar(), prefix(slot) + " FAILED ");
  }
  std::size_t waitingForNew(int slot) {
    return occurrences(zelmprog.errSoFar(), prefix(slot) + " waiting for a new board\n");
  }
  // The operator at fixture `slot` swaps the board, once the gang saw it go.
  void swapBoard(int slot) {
    const std::size_t seen = waitingForNew(slot);
    sim(slot).removeChip();
    ASSERT_TRUE(waitUntil([&] { return waitingForNew(slot) > seen; })) << zelmprog.errSoFar();
    sim(slot).placeNewChip();
  }

  CliProcess zelmprog;
};

TEST_F(Repeat, EachAdapterProgramsEveryNewBoardOnItsOwnUntilSigint) {
  const Bytes image = pattern(256);
  writeBytes(file("fw.bin"), image);
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(
      zelmprog.start(withPorts({"write", "fw.bin", "--repeat", "--report", "run.csv"}), options));
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return oks(slot) == 1; })) << zelmprog.errSoFar();

  // Every fixture gets a second board.
  for (int slot = 1; slot <= kBoards; ++slot) swapBoard(slot);
  for (int slot = 1; slot <= kBoards; ++slot) {
    ASSERT_TRUE(waitUntil([&] { return oks(slot) == 2; })) << zelmprog.errSoFar();
    EXPECT_EQ(flashPrefix(sim(slot), image.size()), image) << "board " << slot;
  }

  // A fast operator at fixture 1 does two more while the others wait, and
  // fixture 3's next board fails in mid-write.
  swapBoard(1);
  ASSERT_TRUE(waitUntil([&] { return oks(1) == 3; })) << zelmprog.errSoFar();
  sim(3).muteAfter(30);
  swapBoard(3);
  ASSERT_TRUE(waitUntil([&] { return failures(3) == 1; })) << zelmprog.errSoFar();
  sim(3).clearFaults();
  swapBoard(3);
  swapBoard(1);
  ASSERT_TRUE(waitUntil([&] { return oks(3) == 3 && oks(1) == 4; })) << zelmprog.errSoFar();
  EXPECT_EQ(oks(2), 2u);
  EXPECT_EQ(oks(4), 2u);

  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, 7) << "11 boards ok and 1 failed\n" << r.err;
  EXPECT_THAT(r.err,
              ContainsRegex("\\[3 " + port(3) +
                            "\\] FAILED 4: Programming stopped at 0x00[0-9A-F]{2}: No reply"));
  // The table grew a row per board, each with the counts so far.
  EXPECT_EQ(occurrences(r.out, "Slot  Port"), 1u);
  EXPECT_EQ(tableRows(r.out).size(), 4u) << "rows for all four slots";
  for (int n = 1; n <= 12; ++n)
    EXPECT_THAT(r.out, ContainsRegex(std::to_string(n) + " boards?: [0-9]+ ok, [01] failed\n"));
  EXPECT_THAT(r.out, HasSubstr("12 boards: 11 ok, 1 failed\n"));

  const std::vector<std::string> csv = linesOf(readFile(file("run.csv")));
  ASSERT_EQ(csv.size(), 13u) << "a header and one line per board";
  std::map<int, int> perSlot;
  for (std::size_t i = 1; i < csv.size(); ++i) ++perSlot[std::stoi(csv[i])];
  EXPECT_EQ(perSlot, (std::map<int, int>{{1, 4}, {2, 2}, {3, 4}, {4, 2}}));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_EQ(lastCommands(sim(slot), 1), std::vector<std::string>{"r"})
        << "every adapter left out of programming mode";
}

// One rule for a stop: one that cuts a board's job short (its detection
// included) leaves that board stopped and ends the run with 130; one while the
// adapters wait for a board ends it with the code of the boards done (0 with
// none). The last counts line is the final line, printed once.
TEST_F(Repeat, AStopWhileWaitingEndsWithTheBoardsDone) {
  writeBytes(file("fw.bin"), pattern(64));
  for (int slot = 2; slot <= kBoards; ++slot) sim(slot).removeChip();
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(withPorts({"write", "fw.bin", "--repeat"}), options));
  ASSERT_TRUE(waitUntil([&] { return oks(1) == 1; })) << zelmprog.errSoFar();
  for (int slot = 2; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return waitingForNew(slot) > 0; })) << zelmprog.errSoFar();
  zelmprog.signal(SIGTERM);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(occurrences(r.out, "1 board: 1 ok, 0 failed\n"), 1u) << r.out;
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_EQ(lastCommands(sim(slot), 1), std::vector<std::string>{"r"}) << "slot " << slot;
}

TEST_F(Repeat, AStopBeforeAnyBoardIsNoFailure) {
  writeBytes(file("fw.bin"), pattern(64));
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).removeChip();
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(withPorts({"write", "fw.bin", "--repeat"}), options));
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(waitUntil([&] { return waitingForNew(slot) > 0; })) << zelmprog.errSoFar();
  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(occurrences(r.out, "0 boards: 0 ok, 0 failed\n"), 1u) << r.out;
}

TEST_F(Repeat, AStopDuringABoardsDetectionStopsThatBoard) {
  writeBytes(file("fw.bin"), pattern(64));
  for (int slot = 2; slot <= kBoards; ++slot) sim(slot).removeChip();
  // Board 1's probe ("p", two words, "r") twice, then its job's detection, slowly.
  sim(1).slowRepliesAfter(8, 400);
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(withPorts({"write", "fw.bin", "--repeat"}), options));
  ASSERT_TRUE(sim(1).waitForCommands(9, 60000)) << zelmprog.errSoFar();
  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitStopped) << r.err;
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.count(1), 1u) << r.out;
  EXPECT_THAT(rows.at(1), HasSubstr("stopped"));
  EXPECT_EQ(sim(1).commands().back(), "r");
  EXPECT_EQ(countOf(sim(1).commands(), "e"), 0u) << "nothing erased after the stop";
}

TEST(RepeatWithSimProgram, SignalsTakeTheBoardAwayAndPlaceANewOne) {
  ScopedWorkDir dir;
  writeBytes(dir.file("fw.bin"), pattern(128));
  SimProgram sims[2];
  std::vector<std::string> args = {"write", "fw.bin", "--repeat", "--report", "run.jsonl"};
  for (SimProgram& s : sims) {
    ASSERT_TRUE(s.start());
    args.push_back("-P");
    args.push_back(s.portName());
  }
  CliProcess zelmprog;
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(args, options));
  const auto count = [&](const std::string& what) {
    return occurrences(zelmprog.errSoFar(), what);
  };
  ASSERT_TRUE(waitUntil([&] { return count(" ok: ") == 2; })) << zelmprog.errSoFar();
  for (SimProgram& s : sims) s.signal(SIGUSR1);
  ASSERT_TRUE(waitUntil([&] { return count(" waiting for a new board\n") == 2; }))
      << zelmprog.errSoFar();
  for (SimProgram& s : sims) s.signal(SIGUSR2);
  ASSERT_TRUE(waitUntil([&] { return count(" ok: ") == 4; })) << zelmprog.errSoFar();
  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitOk) << "every board programmed; the stop came between boards\n"
                                 << r.err;
  EXPECT_THAT(r.out, HasSubstr("4 boards: 4 ok, 0 failed\n"));
  EXPECT_EQ(jsonLines(readFile(dir.file("run.jsonl"))).size(), 4u);
}

}  // namespace

namespace {

TEST_F(Repeat, APortThatNeverOpensGetsOneRowWhileTheOthersGoOn) {
  writeBytes(file("fw.bin"), pattern(64));
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(
      zelmprog.start({"write", "fw.bin", "--repeat", "-P", port(1), "-P", "ttyUSB97"}, options));
  ASSERT_TRUE(waitUntil([&] { return oks(1) == 1; })) << zelmprog.errSoFar();
  // The missing port is tried again and again, with one row for it in all.
  ASSERT_TRUE(waitUntil([&] {
    return occurrences(zelmprog.errSoFar(), "[2 ttyUSB97] cannot open the port; trying again") >= 1;
  })) << zelmprog.errSoFar();
  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(occurrences(r.err, "[2 ttyUSB97] FAILED 3: "), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("/dev/ttyUSB97"));
  EXPECT_THAT(r.out, HasSubstr("2 boards: 1 ok, 1 failed\n"));
}

}  // namespace
