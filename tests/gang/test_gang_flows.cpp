// SPDX-License-Identifier: GPL-3.0-or-later
// A gang's exit code when its boards fail for one cause in different phases,
// and what a failed board still sends: the real zelmprog on pseudo-terminals,
// and the gang runner in this process on sim: links.
#include <gmock/gmock.h>
#include <signal.h>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Detection: "p", two signature words, then the lock bits ("p", the word, "r").
constexpr int kDetection = 6;
// The write's start: the erase ("p", "e", "r"), then "p" and "w".
constexpr int kWriteStart = 5;

class GangFlows : public PtyGang {};

// One board taken out after detection, one socket empty from the start: the
// same cause, a missing chip, found in two phases.
TEST_F(GangFlows, PulledBoardAndEmptySocketExitFive) {
  writeBytes(file("fw.bin"), pattern(200));
  sim(1).removeChipAfter(kDetection);
  sim(2).removeChip();
  const std::vector<std::string> args = {"write", "fw.bin", "-P", port(1), "-P", port(2)};
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog(args, options);
  EXPECT_EQ(r.exitCode, kExitChip) << describe(args, r);
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out << r.err;
  EXPECT_THAT(rows.at(1), AllOf(HasSubstr("FAILED 5"), HasSubstr("no chip answered \"p\"")));
  EXPECT_THAT(rows.at(2), AllOf(HasSubstr("FAILED 5"), HasSubstr("No chip found")));
  for (int slot : {1, 2}) EXPECT_EQ(countOf(sim(slot).commands(), "e"), 0u) << "board " << slot;
}

// Each failed board releases its own adapter; the others finish.
TEST_F(GangFlows, MutedBoardStillHearsTheClosingWAndR) {
  const Bytes image = pattern(300);
  writeBytes(file("fw.bin"), image);
  sim(3).muteAfter(kDetection + kWriteStart + 100);
  const CliRun r = run({"write", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitSomeFailed) << r.err;
  const std::vector<std::string> commands = sim(3).commands();
  ASSERT_EQ(commands.size(), static_cast<std::size_t>(kDetection + kWriteStart + 101 + 2));
  EXPECT_EQ(commands[commands.size() - 3].front(), 'd') << "the exchange that got no reply";
  EXPECT_THAT(lastCommands(sim(3), 2), ElementsAre("w", "r"));
  for (int slot : {1, 2, 4}) EXPECT_EQ(flashPrefix(sim(slot), image.size()), image);
}

// A SIGINT while every board erases: each erase finishes, and the run is stopped.
TEST_F(GangFlows, SigintDuringTheEraseEndsWith130) {
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).lateReplyAfter(kDetection + 1, 700);
  CliProcess zelmprog;
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(withPorts({"erase"}), options));
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(sim(slot).waitForCommands(kDetection + 2, 60000));
  zelmprog.signal(SIGINT);
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitStopped) << r.err;
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out << r.err;
  for (const auto& [slot, row] : rows)
    EXPECT_THAT(row, AllOf(HasSubstr("stopped"), Not(HasSubstr("FAILED")),
                           HasSubstr("the chip is erased")));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_THAT(lastCommands(sim(slot), 3), ElementsAre("p", "e", "r"));
}

// --fail-fast is no stop of the user's: a board that had finished its erase
// when another failed stays ok.
TEST_F(GangFlows, FailFastLeavesAFinishedEraseOk) {
  // Board 2 fails at the start of its erase while the others wait for theirs.
  sim(2).removeChipAfter(kDetection);
  sim(2).lateReplyAfter(kDetection, 400);
  for (int slot : {1, 3, 4}) sim(slot).lateReplyAfter(kDetection + 1, 2000);
  const CliRun r = run({"erase", "--fail-fast"});
  EXPECT_EQ(r.exitCode, kExitSomeFailed) << r.err;
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out << r.err;
  EXPECT_THAT(rows.at(2), HasSubstr("FAILED 5"));
  for (int slot : {1, 3, 4}) {
    EXPECT_THAT(rows.at(slot), HasSubstr(" ok ")) << "board " << slot;
    EXPECT_THAT(lastCommands(sim(slot), 3), ElementsAre("p", "e", "r"));
  }
}

TEST(GangFlowsInProcess, PulledBoardAndEmptySocketExitFive) {
  SimGang gang(2);
  gang.adapter(1).removeChipAfter(kDetection);
  gang.adapter(2).removeChip();
  const GangOutcome outcome = gang.run(SimGang::writeJob(pattern(200)), gang.settings());
  EXPECT_EQ(outcome.exitCode, kExitChip);
  ASSERT_EQ(outcome.rows.size(), 2u);
  for (const BoardRow& row : outcome.rows) EXPECT_EQ(row.code, kExitChip) << row.error;
  EXPECT_THAT(outcome.rows[0].error, HasSubstr("no chip answered \"p\""));
}

TEST(GangFlowsInProcess, NoVerifyBoardTakenOutDuringProgrammingFailsWithFive) {
  SimGang gang(2);
  BoardRequest job = SimGang::writeJob(pattern(400));
  job.verify = false;
  gang.adapter(2).removeChipAfter(kDetection + kWriteStart + 150);
  const GangOutcome outcome = gang.run(job, gang.settings());
  EXPECT_EQ(outcome.exitCode, kExitSomeFailed);
  ASSERT_EQ(outcome.rows.size(), 2u);
  EXPECT_EQ(outcome.rows[0].code, kExitOk) << outcome.rows[0].error;
  EXPECT_EQ(outcome.rows[1].code, kExitChip);
  EXPECT_THAT(outcome.rows[1].error, HasSubstr("Presence check after programming"));
}

TEST(GangFlowsInProcess, GarbledAndMutedBoardsAreReleasedAndAHungUpOneIsLeftAlone) {
  SimGang gang(3);
  const Bytes image = pattern(300);
  gang.adapter(1).garbageAfter(kDetection + kWriteStart + 80);
  // The write ends "w", "r"; the verify starts "p", "w".
  gang.adapter(2).muteAfter(kDetection + kWriteStart + 300 + 2 + 2 + 40);
  gang.adapter(3).hangUpAfter(kDetection + kWriteStart + 80);
  const GangOutcome outcome = gang.run(SimGang::writeJob(image), gang.settings());
  EXPECT_EQ(outcome.exitCode, kExitAdapter);
  ASSERT_EQ(outcome.rows.size(), 3u);
  EXPECT_THAT(outcome.rows[0].error, HasSubstr("Programming stopped at 0x0050: Garbled reply"));
  EXPECT_THAT(outcome.rows[1].error, HasSubstr("Verify stopped at 0x0028: No reply"));
  EXPECT_THAT(outcome.rows[2].error, HasSubstr("Programming stopped at 0x0050: Adapter hung up"));
  // The write run was open on board 1, the verify on board 2.
  EXPECT_THAT(lastCommands(gang.adapter(1), 3),
              ElementsAre("d" + std::to_string(image[80]) + "d", "w", "r"));
  EXPECT_EQ(gang.adapter(1).commands().size(), std::size_t{kDetection + kWriteStart + 81 + 2});
  EXPECT_THAT(lastCommands(gang.adapter(2), 2), ElementsAre("g", "r"));
  EXPECT_EQ(gang.adapter(2).commands().size(),
            std::size_t{kDetection + kWriteStart + 300 + 2 + 2 + 41 + 1});
  EXPECT_TRUE(gang.adapter(3).hungUp());
}

}  // namespace
