// SPDX-License-Identifier: GPL-3.0-or-later
// Every exit code from a real cause: faulty adapters, missing chips, bad
// files, ports that cannot be opened, signals in the middle of a job.
#include <gmock/gmock.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "CliTest.h"
#include "ExitCode.h"
#include "ImageFile.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zelmsim::ChipKind;

namespace {

// What detection sends: "p", two signature words, then the lock bits ("p", the word, "r").
constexpr int kDetection = 6;
// The write's start: the erase ("p", "e", "r"), then "p" and "w".
constexpr int kWriteStart = 5;

std::size_t countOf(const Commands& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

class AdapterFaults : public CliSim {
 protected:
  void SetUp() override {
    CliSim::SetUp();
    writeBytes(file("fw.bin"), pattern(400));
  }
};

TEST_F(AdapterFaults, MutedInMidWriteEndsWithFourAtTheFailedExchange) {
  sim.muteAfter(kDetection + kWriteStart + 50);
  const CliRun r = run({"write", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"write"}, r);
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(r.err, HasSubstr("Programming stopped at 0x0032: No reply from adapter to \"d"));
  EXPECT_THAT(r.err, HasSubstr("within 1000 ms"));
  // After the exchange that got no reply only the closing "w" and "r", once.
  const Commands c = sim.commands();
  ASSERT_EQ(c.size(), static_cast<std::size_t>(kDetection + kWriteStart + 51 + 2));
  EXPECT_THAT(c[c.size() - 3], StartsWith("d"));
  EXPECT_THAT(Commands(c.end() - 2, c.end()), ElementsAre("w", "r"));
}

TEST_F(AdapterFaults, MutedFromTheStartEndsWithFour) {
  sim.muteAfter(0);
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("No reply from adapter to \"p\""));
  // "p" may have reached the chip: "r" follows it once.
  EXPECT_THAT(sim.commands(), ElementsAre("p", "r"));
}

TEST_F(AdapterFaults, HangUpInMidVerifyEndsWithFour) {
  const Bytes image = pattern(400);
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  sim.hangUpAfter(kDetection + 2 + 120);
  const CliRun r = run({"verify", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"verify"}, r);
  EXPECT_THAT(r.err, HasSubstr("hung up"));
}

TEST_F(AdapterFaults, GarbageEndsWithFour) {
  sim.garbageAfter(kDetection + 1);
  const CliRun r = run({"erase"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"erase"}, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: "));
}

class NoChip : public CliSim {
 protected:
  NoChip() : CliSim(ChipKind::None) {}
};

TEST_F(NoChip, EndsWithFiveAndAHint) {
  writeBytes(file("fw.bin"), pattern(100));
  const CliRun r = run({"write", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("No chip found"));
  EXPECT_THAT(r.err, HasSubstr("zelmprog: hint: Check that a chip sits in the socket"));
  EXPECT_EQ(countOf(sim.commands(), "e"), 0u);
}

TEST_F(NoChip, InfoShowsTheRawSignatureWithTheHint) {
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"info"}, r);
  EXPECT_THAT(r.out, HasSubstr("Signature   00 00 (scheme 0)"));
  EXPECT_THAT(r.err, HasSubstr("power"));
  EXPECT_THAT(r.err, HasSubstr("clock"));
}

TEST_F(AdapterFaults, UnknownSignatureEndsWithFive) {
  sim.queueReply('c', "30\r");
  sim.queueReply('c', "153\r");
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("Unknown chip: signature 1E 99"));
}

TEST_F(AdapterFaults, ChipOtherThanAskedForEndsWithFiveAndNothingErased) {
  const std::vector<uint8_t> before(300, 0x77);
  sim.setFlash(before);
  const CliRun r = run({"write", "fw.bin", "--chip", "89S8253"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("Detected AT89S52, not the AT89S8253 asked for with --chip"));
  EXPECT_EQ(countOf(sim.commands(), "e"), 0u);
  EXPECT_EQ(sim.commands().size(), static_cast<std::size_t>(kDetection));
  EXPECT_EQ(sim.usedSize(), before.size());
}

TEST_F(AdapterFaults, ChipAskedForIsAccepted) {
  const CliRun r = run({"info", "-c", "AT89s52"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
}

class FileFaults : public CliSim {};

TEST_F(FileFaults, EmptyFileEndsWithTwoAndNothingErased) {
  writeFile(file("empty.bin"), "");
  for (const char* command : {"write", "verify"}) {
    const CliRun r = run({command, "empty.bin"});
    EXPECT_EQ(r.exitCode, kExitFile) << describe({command}, r);
    EXPECT_THAT(r.err, HasSubstr("empty.bin holds no bytes to"));
  }
  EXPECT_TRUE(sim.commands().empty()) << "the adapter heard something";
}

TEST_F(FileFaults, ImageLargerThanTheChipEndsWithTwoAndNothingErased) {
  writeBytes(file("big.bin"), pattern(8193));
  const CliRun r = run({"write", "big.bin"});
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("Image too large: 8193 bytes, the chip holds 8192"));
  EXPECT_EQ(countOf(sim.commands(), "e"), 0u);
}

struct BadFile {
  const char* name;
  std::vector<std::string> args;
  std::string content;  // written to the FILE argument unless empty
  const char* message;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class FileErrors : public CliSim, public ::testing::WithParamInterface<BadFile> {};

TEST_P(FileErrors, EndWithTwoBeforeAnyPortIsOpened) {
  const BadFile& c = GetParam();
  if (!c.content.empty()) writeFile(file(c.args[1]), c.content);
  const CliRun r = run(c.args);
  EXPECT_EQ(r.exitCode, kExitFile) << describe(c.args, r);
  EXPECT_THAT(r.err, HasSubstr(c.message)) << describe(c.args, r);
  EXPECT_TRUE(sim.commands().empty()) << "the adapter heard something";
}

std::string badChecksumAtLine3() {
  return ":0400000001020304F2\r\n:0400040005060708DE\r\n:04000800090A0B0C00\r\n"
         ":00000001FF\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileErrors,
    ::testing::Values(BadFile{"Missing", {"write", "nothere.hex"}, "", "File not found"},
                      BadFile{"MissingVerify", {"verify", "nothere.bin"}, "", "File not found"},
                      BadFile{"BadHexNamesTheLine",
                              {"write", "fw.hex"},
                              badChecksumAtLine3(),
                              "HEX error in fw.hex line 3: checksum mismatch"},
                      BadFile{"LooksLikeHexButIsNot",
                              {"verify", "fw.bin"},
                              ":hello\n",
                              "HEX error in fw.bin line 1"},
                      BadFile{"NotHexWhenHexAskedFor",
                              {"write", "fw.bin", "--format", "hex"},
                              std::string("\x02\x10\x00binary", 9),
                              "HEX error in fw.bin"},
                      BadFile{"LargerThanAnyChip",
                              {"write", "huge.bin"},
                              std::string(70000, 'x'),
                              "an 8051 holds at most"},
                      BadFile{"ReadIntoADirectory", {"read", "."}, "", "not a regular file"},
                      BadFile{"HexWithNoData",
                              {"write", "fw.hex"},
                              ":00000001FF\n",
                              "fw.hex holds no bytes to write; nothing was erased"},
                      BadFile{"HexWithNoDataVerify",
                              {"verify", "fw.ihx"},
                              ":00000001FF\n",
                              "fw.ihx holds no bytes to verify"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFaults, UnwritableLogEndsWithTwoBeforeThePortOpens) {
  const CliRun r = run({"info", "--log", file("no/such/dir/run.log")});
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("Could not open log file"));
  EXPECT_TRUE(sim.commands().empty());
}

// The log is rewritten whole for each line: anything but a regular file would
// lose it, and opening a FIFO would wait for a reader for good.
TEST_F(FileFaults, LogThatIsNoRegularFileEndsWithTwoBeforeThePortOpens) {
  ASSERT_EQ(0, mkfifo(file("run.fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(file("run.dir").c_str(), 0700));
  CliOptions options;
  options.guardMs = 20000;  // far beyond a refusal; a hang would take the whole guard
  for (const char* log : {"run.fifo", "run.dir"}) {
    const CliRun r = run({"info", "--log", file(log)}, options);
    EXPECT_FALSE(r.timedOut) << log;
    EXPECT_EQ(r.exitCode, kExitFile) << describe({"info"}, r);
    EXPECT_THAT(r.err, HasSubstr("Could not open log file"));
    EXPECT_THAT(r.err, HasSubstr("not a regular file"));
  }
  EXPECT_TRUE(sim.commands().empty());
}

TEST(PortErrors, MissingPortEndsWithThree) {
  const CliRun r = runZelmprog({"info", "-P", "ttyZZ99"});
  EXPECT_EQ(r.exitCode, kExitPort) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("/dev/ttyZZ99"));
  EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
}

TEST(PortErrors, RegularFileIsNoTerminalAndEndsWithThree) {
  ScopedWorkDir dir;
  writeFile(dir.file("plain"), "not a port");
  const CliRun r = runZelmprog({"info", "-P", dir.file("plain")});
  EXPECT_EQ(r.exitCode, kExitPort) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr(dir.file("plain") + " is not a serial port"));
}

// The hint names the port's own group: "tty" for a pty, never a fixed
// "dialout"; a port of the group root is not one to join.
TEST(PortErrors, PermissionDeniedNamesThePortsOwnGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run zelmprog as another user";
  struct GroupCase {
    gid_t gid;
    std::string shown;
    bool join;
  };
  const group* tty = getgrnam("tty");
  if (!tty) GTEST_SKIP() << "no group tty here";
  for (const GroupCase& c : {GroupCase{tty->gr_gid, "tty", true}, GroupCase{0, "root", false}}) {
    SCOPED_TRACE(c.shown);
    ScopedWorkDir dir;
    zelmsim::AdapterSim sim;
    ASSERT_TRUE(sim.start());
    // Whoever may run the binary (the build tree is the test's) but not open the pty.
    ASSERT_EQ(chown(sim.slavePath().c_str(), 0, c.gid), 0);
    chmod(sim.slavePath().c_str(), 0660);
    CliOptions options;
    options.uid = 65534;
    options.gid = 65534;
    options.cwd = "/";
    const CliRun r = runZelmprog({"info", "-P", sim.portName()}, options);
    if (r.exitCode == 126 || r.exitCode == 127) GTEST_SKIP() << "cannot run as nobody here";
    EXPECT_EQ(r.exitCode, kExitPort) << describe({"info"}, r);
    EXPECT_THAT(r.err, HasSubstr("Permission denied"));
    EXPECT_THAT(r.err, HasSubstr("group " + c.shown));
    EXPECT_THAT(r.err, Not(HasSubstr("dialout $USER")));
    if (c.join)
      EXPECT_THAT(r.err, HasSubstr("sudo usermod -aG " + c.shown + " $USER"));
    else
      EXPECT_THAT(r.err, Not(HasSubstr("usermod")));
    EXPECT_TRUE(sim.commands().empty());
  }
}

// Signals: the job ends after the exchange under way, with the closing
// commands, and the exit code is 130.
class Stopping : public CliSim {
 protected:
  void SetUp() override {
    CliSim::SetUp();
    // At the wire's own pace, so the signal finds the job in its middle.
    sim.setPaced(true);
  }
  CliRun runAndSignal(const std::vector<std::string>& args, std::size_t afterCommands, int sig) {
    std::vector<std::string> all = args;
    all.push_back("-P");
    all.push_back(sim.portName());
    CliOptions options;
    options.cwd = dir.path();
    CliProcess process;
    EXPECT_TRUE(process.start(all, options));
    EXPECT_TRUE(sim.waitForCommands(afterCommands, 60000));
    process.signal(sig);
    return process.wait();
  }
};

TEST_F(Stopping, SignalInMidWriteEndsWithWAndR) {
  writeBytes(file("fw.bin"), pattern(3000));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    sim.clearRecording();
    const CliRun r = runAndSignal({"write", "fw.bin"}, kDetection + kWriteStart + 100, sig);
    EXPECT_EQ(r.exitCode, kExitStopped) << describe({"write"}, r);
    EXPECT_THAT(r.err, HasSubstr("Stopped: the chip may hold a partial image"));
    const Commands c = sim.commands();
    ASSERT_GE(c.size(), 2u);
    EXPECT_THAT(Commands(c.end() - 2, c.end()), ElementsAre("w", "r"));
    EXPECT_EQ(countOf(c, "g"), 0u) << "no verify after a stop";
    const std::size_t data = static_cast<std::size_t>(
        std::count_if(c.begin(), c.end(), [](const std::string& s) { return s[0] == 'd'; }));
    EXPECT_GE(data, 100u);
    EXPECT_LT(data, 3000u);
  }
}

TEST_F(Stopping, SigtermInMidVerifyReleasesTheChip) {
  const Bytes image = pattern(3000);
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  writeBytes(file("fw.bin"), image);
  const CliRun r = runAndSignal({"verify", "fw.bin"}, kDetection + 2 + 100, SIGTERM);
  EXPECT_EQ(r.exitCode, kExitStopped) << describe({"verify"}, r);
  const Commands c = sim.commands();
  EXPECT_EQ(c.back(), "r");
  EXPECT_LT(countOf(c, "g"), 3000u);
}

TEST_F(Stopping, SigintDuringDetectionStopsBeforeTheErase) {
  writeBytes(file("fw.bin"), pattern(100));
  const CliRun r = runAndSignal({"write", "fw.bin"}, 2, SIGINT);
  EXPECT_EQ(r.exitCode, kExitStopped) << describe({"write"}, r);
  const Commands c = sim.commands();
  EXPECT_EQ(countOf(c, "e"), 0u) << "a stopped run does not erase";
  EXPECT_EQ(c.back(), "r");
}

TEST_F(Stopping, SigintInMidReadKeepsTheOldFile) {
  sim.setFlash(std::vector<uint8_t>(2000, 0x21));
  writeFile(file("old.bin"), "old");
  const CliRun r = runAndSignal({"read", "old.bin"}, kDetection + 2 + 100, SIGINT);
  EXPECT_EQ(r.exitCode, kExitStopped) << describe({"read"}, r);
  EXPECT_EQ(sim.commands().back(), "r");
  EXPECT_EQ(readFile(file("old.bin")), "old");
  EXPECT_THAT(r.err, HasSubstr("old.bin left as it was"));
}

}  // namespace
