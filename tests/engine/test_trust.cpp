// SPDX-License-Identifier: GPL-3.0-or-later
// Whole operations against adapters that misbehave, on both kinds of link:
// the simulated adapter behind a pseudo-terminal, and in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Dravik.h"
#include "JobResult.h"
#include "RecordingView.h"
#include "ReplyParser.h"
#include "SimLink.h"
#include "SimulatedLink.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "WxStrings.h"
#include "ZelmProgrammer.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// A reply and a bit: what a failure may take, the bound plus margin.
constexpr auto kFailureBound = std::chrono::seconds(3);

enum class LinkKind { Pty, InProcess };

// An engine on an adapter of either kind, in a fresh working directory.
struct Board {
  explicit Board(LinkKind kind, ChipKind chip = ChipKind::AT89S52) {
    if (kind == LinkKind::Pty) {
      pty.reset(new SimLink(chip));
      ok = static_cast<bool>(pty->ready());
      return;
    }
    std::string error;
    std::shared_ptr<zelmsim::SimulatedLink> link =
        zelmsim::openSimulatedLink(std::string("sim:") + zelmsim::chipKindName(chip), error);
    ok = link != nullptr;
    if (!ok) return;
    inProcess = link.get();
    own.setLink(link);
  }
  ZelmProgrammer& engine() { return pty ? pty->engine : own; }
  AdapterSim& sim() { return pty ? pty->sim : inProcess->adapter(); }

  ScopedWorkDir dir;
  std::unique_ptr<SimLink> pty;
  zelmsim::SimulatedLink* inProcess = nullptr;
  ZelmProgrammer own;
  bool ok = false;
};

class OnBothLinks : public ::testing::TestWithParam<LinkKind> {};

std::string linkName(const ::testing::TestParamInfo<LinkKind>& info) {
  return info.param == LinkKind::Pty ? "Pty" : "InProcess";
}

}  // namespace

// The same jobs, the same bytes on the wire, whatever carries them.
TEST_P(OnBothLinks, DetectWriteVerifyReadBack) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  const Bytes image = pattern(300);

  Dravik chip;
  ASSERT_TRUE(board.engine().detectDravik(&chip));
  EXPECT_EQ(chip.getName(), "89S52");
  ASSERT_TRUE(board.engine().readLockBits(&chip));

  board.sim().clearRecording();
  const JobResult written = board.engine().programImage(image, &view);
  ASSERT_TRUE(written) << utf8(written.text);
  const std::vector<std::string> commands = board.sim().commands();
  ASSERT_EQ(commands.size(), 3 + 2 + image.size() + 2);
  EXPECT_EQ(commands[5], "d" + std::to_string(image[0]) + "d");
  EXPECT_EQ(commands.back(), "r");

  const JobResult verified = board.engine().verifyImage(image, &view);
  EXPECT_EQ(utf8(verified.text), "Verify OK");
  const JobResult dumped = board.engine().readFlash(-1, &view);
  ASSERT_TRUE(dumped) << utf8(dumped.text);
  EXPECT_EQ(dumped.bytes, image);
  const JobResult whole = board.engine().readFlash(8192, &view);
  ASSERT_TRUE(whole) << utf8(whole.text);
  EXPECT_EQ(whole.bytes, board.sim().flash());
}

// A CR LF adapter works end to end, at no extra wait per exchange.
TEST_P(OnBothLinks, CarriageReturnLineFeedAdapterWorksEndToEnd) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  board.sim().setTerminator(zelmsim::Terminator::CRLF);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  const Bytes image = pattern(120);

  Dravik chip;
  ASSERT_TRUE(board.engine().detectDravik(&chip));
  EXPECT_EQ(chip.getName(), "89S52");
  ASSERT_TRUE(board.engine().readLockBits(&chip));
  EXPECT_EQ(chip.getLockMode(), "Mode 1, no lock protection");
  ASSERT_EQ(utf8(board.engine().programImage(image, &view).text), "OK");
  EXPECT_EQ(utf8(board.engine().verifyImage(image, &view).text), "Verify OK");
  const JobResult dumped = board.engine().readFlash(-1, &view);
  ASSERT_TRUE(dumped) << utf8(dumped.text);
  EXPECT_EQ(dumped.bytes, image);
  Bytes flash = board.sim().flash();
  flash.resize(image.size());
  EXPECT_EQ(flash, image);
}

// An adapter that answers "ERR" and a carriage return to everything: every
// operation ends at its first reply, naming the command, and none says OK.
TEST_P(OnBothLinks, AdapterAnsweringErrFailsEveryOperationAtItsFirstReply) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  for (const char letter : {'p', 'e', 'r', 'w', 'g', 'b', 'c', 'd'})
    for (int i = 0; i < 8; ++i) board.sim().queueReply(letter, "ERR\r");

  Dravik chip;
  const LinkResult detected = board.engine().detectDravik(&chip);
  ASSERT_FALSE(detected.ok);
  EXPECT_THAT(utf8(detected.failure), StartsWith("Garbled reply from adapter to \"p\""));

  board.sim().clearRecording();
  const JobResult written = board.engine().programImage(pattern(50), &view);
  EXPECT_EQ(written.kind, JobResult::Adapter);
  EXPECT_THAT(
      utf8(written.text),
      StartsWith("Programming stopped at the chip erase: Garbled reply from adapter to \"p\""));
  EXPECT_EQ(board.sim().commands(), std::vector<std::string>{"p"});

  const JobResult verified = board.engine().verifyImage(pattern(50), &view);
  EXPECT_EQ(verified.kind, JobResult::Adapter);
  const JobResult dumped = board.engine().readFlash(-1, &view);
  EXPECT_EQ(dumped.kind, JobResult::Adapter);
}

// Garbage from one command on: the job stops at that very command.
TEST_P(OnBothLinks, GarbageInMidWriteStopsTheWriteThere) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  // "p", "e", "r", "p", "w", then 40 bytes; the 41st "d" gets garbage.
  board.sim().garbageAfter(5 + 40, 7);
  const JobResult written = board.engine().programImage(pattern(200), &view);
  EXPECT_EQ(written.kind, JobResult::Adapter);
  EXPECT_THAT(utf8(written.text), StartsWith("Programming stopped at 0x0028: "));
  EXPECT_EQ(board.sim().commands().size(), 5u + 41u);
}

// A reply without a digit where its value counts: the job stops, and what was
// never read is never written down as 0x00.
TEST_P(OnBothLinks, ReplyWithoutDigitsStopsReadsAndDetection) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  board.sim().setFlash(pattern(20));

  board.sim().queueReply('g', "17\r");
  board.sim().queueReply('g', "\r");
  const JobResult dumped = board.engine().readFlash(-1, &view);
  EXPECT_EQ(dumped.kind, JobResult::Adapter);
  EXPECT_THAT(utf8(dumped.text), StartsWith("Dump stopped at 0x0001: Garbled reply"));
  EXPECT_EQ(dumped.bytes, Bytes({17}));

  board.sim().queueReply('b', "\r");
  EXPECT_EQ(board.engine().readFlash(-1, &view).kind, JobResult::Adapter);

  board.sim().queueReply('g', "x");
  EXPECT_EQ(board.engine().verifyImage(pattern(20), &view).kind, JobResult::Adapter);

  Dravik chip;
  board.sim().queueReply('c', "\r");
  EXPECT_FALSE(board.engine().detectDravik(&chip).ok);
}

// A reply that comes after its exchange gave up does not answer the next
// operation: a good chip then verifies, with no reply shifted by one.
TEST_P(OnBothLinks, LateReplyDoesNotShiftTheNextOperation) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  const Bytes image = pattern(40);
  board.sim().setFlash(image);

  // The sixth "g" is answered some 50 ms after the engine gave up on it.
  board.sim().lateReplyAfter(2 + 5, kReplyTimeoutMs + 100);
  const Clock::time_point start = Clock::now();
  const JobResult first = board.engine().verifyImage(image, &view);
  EXPECT_LT(Clock::now() - start, kFailureBound);
  EXPECT_EQ(first.kind, JobResult::Adapter);
  EXPECT_THAT(utf8(first.text), HasSubstr("No reply from adapter to \"g\""));

  // The late reply is on its way while the next job starts.
  const JobResult second = board.engine().verifyImage(image, &view);
  EXPECT_EQ(utf8(second.text), "Verify OK");
}

// A stray byte after a reply: the next job still reads every byte right.
TEST_P(OnBothLinks, StrayByteBetweenJobsIsDrained) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  const Bytes image = pattern(30);
  board.sim().setFlash(image);
  // Right after "r", the last reply of this job.
  board.sim().strayByteAfter(2 + 30);
  ASSERT_EQ(utf8(board.engine().verifyImage(image, &view).text), "Verify OK");
  EXPECT_EQ(utf8(board.engine().verifyImage(image, &view).text), "Verify OK");
}

// Muted and unplugged adapters end the job within the bound, with a text.
TEST_P(OnBothLinks, MutedOrHungUpAdapterEndsTheJobWithinTheBound) {
  for (const bool hangUp : {false, true}) {
    Board board(GetParam());
    ASSERT_TRUE(board.ok);
    RecordingView view;
    board.engine().setRepportWindow(&view);
    if (hangUp)
      board.sim().hangUpAfter(20);
    else
      board.sim().muteAfter(20);
    const Clock::time_point start = Clock::now();
    const JobResult written = board.engine().programImage(pattern(100), &view);
    EXPECT_LT(Clock::now() - start, kFailureBound);
    EXPECT_EQ(written.kind, JobResult::Adapter);
    EXPECT_THAT(utf8(written.text),
                HasSubstr(hangUp ? "Adapter hung up" : "No reply from adapter to \"d"));
  }
}

// The chip taken out after detection: the adapter still answers every command,
// so only the reply to "p" tells. No job may then end in "OK" or "Verify OK".
TEST_P(OnBothLinks, ChipTakenOutAfterDetectionFailsEveryJobAtTheStart) {
  Board board(GetParam());
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  Dravik chip;
  ASSERT_TRUE(board.engine().detectDravik(&chip));
  ASSERT_TRUE(board.engine().readLockBits(&chip));
  board.sim().removeChip();
  const Bytes image = Bytes(200, 0xFF);  // what a missing chip reads back

  const JobResult written = board.engine().programImage(image, &view);
  EXPECT_EQ(written.kind, JobResult::NoChip) << utf8(written.text);
  EXPECT_THAT(utf8(written.text), HasSubstr("no chip answered \"p\""));
  const JobResult verified = board.engine().verifyImage(image, &view);
  EXPECT_EQ(verified.kind, JobResult::NoChip) << utf8(verified.text);
  EXPECT_THAT(utf8(verified.text), HasSubstr("no chip answered \"p\""));
  for (long count : {-1L, 8192L}) {
    const JobResult read = board.engine().readFlash(count, &view);
    EXPECT_EQ(read.kind, JobResult::NoChip) << utf8(read.text);
    EXPECT_THAT(utf8(read.text), HasSubstr("no chip answered \"p\""));
  }
  const LinkResult erased = board.engine().chip_erase();
  EXPECT_FALSE(erased);
  EXPECT_TRUE(erased.noChip);
  EXPECT_THAT(utf8(erased.failure), HasSubstr("no chip answered \"p\""));
  const LinkResult locked = board.engine().writeLockBits(3, &chip);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(locked.noChip);
  EXPECT_THAT(utf8(locked.failure), HasSubstr("no chip answered \"p\""));
  // Nothing was erased or programmed, and each job let the adapter go.
  const std::vector<std::string> commands = board.sim().commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "e"), 0);
  EXPECT_EQ(commands.back(), "r");
}

INSTANTIATE_TEST_SUITE_P(Links, OnBothLinks, ::testing::Values(LinkKind::Pty, LinkKind::InProcess),
                         linkName);

// Every engine has its own stop token: a stop in one job never touches another.
TEST(StopTokens, StopInOneEngineLeavesTheOtherRunning) {
  Board stopped(LinkKind::InProcess), running(LinkKind::InProcess);
  ASSERT_TRUE(stopped.ok && running.ok);
  const Bytes image = pattern(400);
  JobResult a, b;
  std::thread first([&] { a = stopped.engine().programImage(image, nullptr); });
  std::thread second([&] { b = running.engine().programImage(image, nullptr); });
  ASSERT_TRUE(stopped.sim().waitForCommands(5 + 50, 5000));
  stopped.engine().setJobEnable(false);
  first.join();
  second.join();
  EXPECT_EQ(a.kind, JobResult::Canceled);
  EXPECT_EQ(utf8(b.text), "OK");
  EXPECT_EQ(stopped.sim().commands().back(), "r");
  EXPECT_TRUE(stopped.engine().stopToken()->enabled()) << "re-armed by the job it stopped";
}

// A cancelled write leaves a partial image, and the log says so and where.
TEST(CanceledWrite, LogsWhereItStoppedAndThatTheImageIsPartial) {
  Board board(LinkKind::InProcess);
  ASSERT_TRUE(board.ok);
  const std::size_t logged = logMessages().size();
  JobResult result;
  std::thread job([&] { result = board.engine().programImage(pattern(500), nullptr); });
  ASSERT_TRUE(board.sim().waitForCommands(5 + 30, 5000));
  board.engine().setJobEnable(false);
  job.join();
  ASSERT_EQ(result.kind, JobResult::Canceled);
  EXPECT_EQ(utf8(result.text), "Canceled");
  int partial = 0;
  for (const std::string& line : logMessagesAfter(logged))
    if (line.find("Programming canceled at 0x") == 0 &&
        line.find("the chip holds a partial image") != std::string::npos)
      ++partial;
  EXPECT_EQ(partial, 1);
}

// A dump that fails leaves the user's file as it was; a complete one replaces it.
TEST(DumpFile, FailedDumpLeavesTheExistingFileWhole) {
  Board board(LinkKind::Pty);
  ASSERT_TRUE(board.ok);
  RecordingView view;
  board.engine().setRepportWindow(&view);
  board.sim().setFlash(pattern(64));
  const std::string path = board.dir.file("precious.bin");
  writeFile(path, "the user's own data");

  board.sim().muteAfter(0);  // silent from the start
  EXPECT_THAT(utf8(board.engine().dumpFlash(wxString::FromUTF8(path), &view)),
              HasSubstr("left as it was"));
  EXPECT_EQ(readFile(path), "the user's own data");

  board.sim().clearFaults();
  board.sim().muteAfter(2 + 30);  // mid-run
  EXPECT_THAT(utf8(board.engine().dumpFlash(wxString::FromUTF8(path), &view)),
              HasSubstr("left as it was"));
  EXPECT_EQ(readFile(path), "the user's own data");

  board.sim().clearFaults();
  EXPECT_EQ(utf8(board.engine().dumpFlash(wxString::FromUTF8(path), &view)), "OK");
  const std::vector<unsigned char> dumped = readBytes(path);
  EXPECT_EQ(Bytes(dumped.begin(), dumped.end()), pattern(64));
  // No temporary file is left beside it.
  EXPECT_EQ(::access((path + ".tmp").c_str(), F_OK), -1);
}

// Port names: a full path stands as it is; a bare name goes under /dev.
TEST(PortNames, FullPathsStandAsTheyAre) {
  ZelmProgrammer engine;
  engine.setComDevice("ttyUSB0");
  EXPECT_EQ(utf8(engine.getComDevice()), "/dev/ttyUSB0");
  engine.setComDevice("/dev/ttyS0");
  EXPECT_EQ(utf8(engine.getComDevice()), "/dev/ttyS0");
  engine.setComDevice("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
  EXPECT_EQ(utf8(engine.getComDevice()), "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
  engine.setComDevice("pts/3");
  EXPECT_EQ(utf8(engine.getComDevice()), "/dev/pts/3");
}
