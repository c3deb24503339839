// SPDX-License-Identifier: GPL-3.0-or-later
// Replies that slip on a paced line: stray bytes ahead of a reply, a reply
// sent twice, a slow adapter that is stopped during detection, replies that
// are not numbers or never end, and a locked chip that hides its flash.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using zelmsim::AdapterSim;

namespace {

// Detection: "p", two signature words, then the lock bits ("p", the word, "r").
constexpr int kDetection = 6;
// A verify's or blank check's start: "p", "w"; the 4th "g" is address 0x0003.
constexpr int kFourthRead = kDetection + 2 + 3;
// The blank check's last "g" on an AT89S52.
constexpr int kLastBlankRead = kDetection + 2 + 8191;

struct SlipCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(AdapterSim&)> arm;
  bool paced;
  const char* garbled;  // the message's start
};
void PrintTo(const SlipCase& c, std::ostream* os) { *os << c.name; }

class SlippedReply : public CliSim, public ::testing::WithParamInterface<SlipCase> {};

// The chip holds what the file holds, so any difference would be the line's.
TEST_P(SlippedReply, IsAGarbledReplyNotADifference) {
  const SlipCase& c = GetParam();
  const Bytes image = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  writeBytes(file("fw.bin"), image);
  if (c.args[0] == "verify") sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  sim.setPaced(c.paced);
  c.arm(sim);
  const CliRun r = run(c.args);
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe(c.args, r);
  EXPECT_THAT(r.err, HasSubstr(c.garbled));
  EXPECT_THAT(r.err, Not(HasSubstr("Verify error")));
  EXPECT_THAT(r.err, Not(HasSubstr("Not blank")));
  // Released all the same.
  const Commands commands = sim.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "r");
}

INSTANTIATE_TEST_SUITE_P(
    Line, SlippedReply,
    ::testing::Values(
        SlipCase{"StrayBeforeAVerifyRead",
                 {"verify", "fw.bin"},
                 [](AdapterSim& s) { s.strayBeforeReplyAfter(kFourthRead, "7\r"); },
                 true,
                 "Verify stopped at 0x0003: Garbled reply from adapter to \"g\": \"7\\r\" went "
                 "on with \"19\\r\""},
        SlipCase{"DoubledVerifyRead",
                 {"verify", "fw.bin"},
                 [](AdapterSim& s) { s.answerTwiceAfter(kFourthRead); },
                 true,
                 "Garbled reply from adapter to \"g\""},
        // The last read, where no further "g" finds the bytes waiting.
        SlipCase{"StrayBeforeTheLastBlankCheckRead",
                 {"blank-check"},
                 [](AdapterSim& s) { s.strayBeforeReplyAfter(kLastBlankRead, "7\r"); },
                 false,
                 "Garbled reply from adapter"},
        SlipCase{"DoubledLastBlankCheckRead",
                 {"blank-check"},
                 [](AdapterSim& s) { s.answerTwiceAfter(kLastBlankRead); },
                 false,
                 "Garbled reply from adapter"}),
    [](const ::testing::TestParamInfo<SlipCase>& info) { return std::string(info.param.name); });

// A real difference is still one, and the adapter leaves programming mode.
TEST_F(CliSim, VerifyDifferenceEndsWithTheClosingReset) {
  const Bytes image = {0x10, 0x11, 0x12, 0x13};
  writeBytes(file("fw.bin"), image);
  sim.setFlash({0x10, 0x11, 0x12, 0x07});
  sim.setPaced(true);
  const CliRun r = run({"verify", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitVerify) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Verify error at 0x0003: file 13, flash 07"));
  const Commands commands = sim.commands();
  ASSERT_GE(commands.size(), 3u);
  const Commands end(commands.end() - 3, commands.end());
  EXPECT_EQ(end, (Commands{"g", "g", "r"}));
}

// ------------------------------------------------------------ replies that are not numbers

struct FormCase {
  const char* name;
  std::string reply;  // to the detection's "p"
  std::string shown;  // in the message
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class ReplyForm : public CliSim, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ReplyForm, IsShownAsItCame) {
  sim.queueReply('p', GetParam().reply);
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << r.err;
  EXPECT_THAT(r.err, HasSubstr(GetParam().shown));
  EXPECT_THAT(r.err, Not(HasSubstr("No reply")));
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, ReplyForm,
    ::testing::Values(FormCase{"Err", "ERR\r", "\"ERR\\r\" holds no number"},
                      FormCase{"BegunNeverEnded", "1",
                               "Reply from adapter to \"p\" began with \"1\" and did not end"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ a stop during detection

TEST_F(CliSim, StopDuringDetectionEndsAfterTheExchangeUnderWay) {
  sim.slowRepliesAfter(0, 900);
  std::vector<std::string> args = {"info", "-P", sim.portName()};
  CliOptions options;
  options.cwd = dir.path();
  CliProcess process;
  ASSERT_TRUE(process.start(args, options));
  // During the reply to the first "p".
  ASSERT_TRUE(sim.waitForCommands(1, 20000));
  const auto signalled = std::chrono::steady_clock::now();
  process.signal(SIGTERM);
  const CliRun r = process.wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_EQ(r.exitCode, kExitStopped) << r.err;
  // The "p" under way (0.9 s) and the closing "r" (0.9 s); the whole
  // detection would take 5.4 s.
  EXPECT_LT(seconds, 2.3) << r.err;
  EXPECT_EQ(sim.commands(), (Commands{"p", "r"}));
}

// ------------------------------------------------------------ a locked chip

struct LockedCase {
  const char* name;
  int mode;
  bool hidden;  // reads no longer give the flash
};
void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class LockedChip : public CliSim, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(LockedChip, ReadsWhatTheLockLeaves) {
  const Bytes image = pattern(64);
  writeBytes(file("fw.bin"), image);
  ASSERT_EQ(run({"write", "fw.bin", "--lock", std::to_string(GetParam().mode)}).exitCode, kExitOk);
  const CliRun verify = run({"verify", "fw.bin"});
  const CliRun read = run({"read", "back.bin", "--all"});
  ASSERT_EQ(read.exitCode, kExitOk) << read.err;
  const Bytes back = readBytes(file("back.bin"));
  ASSERT_GE(back.size(), image.size());
  const bool same = std::equal(image.begin(), image.end(), back.begin());
  if (GetParam().hidden) {
    EXPECT_EQ(verify.exitCode, kExitVerify) << verify.err;
    EXPECT_FALSE(same);
    EXPECT_NE(std::count(back.begin(), back.end(), 0xFF), static_cast<long>(back.size()));
  } else {
    EXPECT_EQ(verify.exitCode, kExitOk) << verify.err;
    EXPECT_TRUE(same);
  }
  // An erase takes the lock away with the flash.
  ASSERT_EQ(run({"erase"}).exitCode, kExitOk);
  EXPECT_EQ(run({"blank-check"}).exitCode, kExitOk);
}

INSTANTIATE_TEST_SUITE_P(Modes, LockedChip,
                         ::testing::Values(LockedCase{"Mode2", 2, false},
                                           LockedCase{"Mode3", 3, true},
                                           LockedCase{"Mode4", 4, true}),
                         [](const ::testing::TestParamInfo<LockedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// ------------------------------------------------------------ the closing commands' bound

// A muted adapter: the closing "w" and "r" each take at most 200 ms, the
// drain of a late reply included.
TEST_F(CliSim, ClosingCommandsToAMutedAdapterTakeTheirBoundEach) {
  writeBytes(file("fw.bin"), pattern(100));
  // Detection, the erase ("p", "e", "r"), "p", "w", then the 51st "d".
  const std::size_t struck = kDetection + 5 + 50;
  sim.muteAfter(static_cast<int>(struck));
  CliOptions options;
  options.cwd = dir.path();
  CliProcess process;
  ASSERT_TRUE(process.start({"write", "fw.bin", "-P", sim.portName()}, options));
  ASSERT_TRUE(sim.waitForCommands(struck + 2, 20000)) << "no closing \"w\"";
  const auto closingW = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.waitForCommands(struck + 3, 5000)) << "no closing \"r\"";
  const auto closingR = std::chrono::steady_clock::now();
  const CliRun r = process.wait();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(r.exitCode, kExitAdapter) << r.err;
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // 200 ms and some slack for a loaded machine; 405 ms each before.
  EXPECT_LT(ms(closingR - closingW), 300);
  EXPECT_LT(ms(end - closingR), 300);
}

}  // namespace

namespace {

// ------------------------------------------------------------ where a read goes

// A link that leads round in a loop is no file to replace: the read says so
// and leaves it, before anything is sent.
TEST_F(CliSim, ReadRefusesASymbolicLinkLoop) {
  ASSERT_EQ(symlink("b.bin", file("a.bin").c_str()), 0);
  ASSERT_EQ(symlink("a.bin", file("b.bin").c_str()), 0);
  const CliRun r = run({"read", "a.bin"});
  EXPECT_EQ(r.exitCode, kExitFile) << r.err;
  EXPECT_THAT(r.err, HasSubstr("a symbolic link that leads round in a loop"));
  struct stat st;
  ASSERT_EQ(lstat(file("a.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_TRUE(sim.commands().empty());
}

// The file is made in its folder: when that cannot be written, it says so.
TEST_F(CliSim, ReadIntoAFolderThatCannotBeWrittenSaysItIsTheFolder) {
  ASSERT_EQ(mkdir(file("locked").c_str(), 0555), 0);
  CliOptions options;
  options.cwd = dir.path();
  if (geteuid() == 0) {
    // Root writes anywhere: a plain user meets the folder.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    options.uid = 65534;
    options.gid = 65534;
  }
  const CliRun r = runZelmprog({"read", "locked/out.bin", "-P", "sim:89S52"}, options);
  if (r.exitCode == 126 || r.exitCode == 127) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(r.exitCode, kExitFile) << r.err;
  EXPECT_THAT(r.err, HasSubstr("its folder locked cannot be written: Permission denied")) << r.err;
}

}  // namespace
