// SPDX-License-Identifier: GPL-3.0-or-later
// zelm-adapter-sim, the real program on its pseudo-terminal, as a user meets
// it: its version, the files it loads, and each fault it offers, seen through
// the real zelmprog as the text that zelmprog prints.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CliTest.h"
#include "ExitCode.h"
#include "SimProgram.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What detection sends ("p", two signature words, the lock bits: "p", the
// word, "r"), then the erase ("p", "e", "r") and the write's "p" and "w".
constexpr int kBeforeFirstByte = 6 + 5;

// The program with its options: standard output's first line names the port,
// standard error goes to a file.
class SimProcess : public SimProgram {
 public:
  SimProcess(const std::vector<std::string>& args, const std::string& errFile) {
    start(args, errFile);
  }
  std::string port() const { return portName(); }
};

class SimProgramTest : public ::testing::Test {
 protected:
  // The program started with `args`; its port is in sim->port().
  void startSim(const std::vector<std::string>& args) {
    sim.reset(new SimProcess(args, dir.file("sim.err")));
    ASSERT_NE(sim->port(), "") << "zelm-adapter-sim did not start: " << simErr();
  }
  CliRun zelmprog(std::vector<std::string> args) {
    args.push_back("-P");
    args.push_back(sim->port());
    return runZelmprog(args);
  }
  std::string simErr() const { return readFile(dir.file("sim.err")); }

  ScopedWorkDir dir;
  std::unique_ptr<SimProcess> sim;
};

// --- version ---

TEST_F(SimProgramTest, VersionIsTheProjectsAsZelmprogHasIt) {
  const CliRun prog = runZelmprog({"--version"});
  ASSERT_EQ(prog.exitCode, 0);
  ASSERT_EQ(prog.out.rfind("zelmprog ", 0), 0u) << prog.out;
  const std::string version = prog.out.substr(std::string("zelmprog ").size());

  SimProcess version1({"--version"}, dir.file("sim.err"));
  EXPECT_EQ(version1.firstLine(), "zelm-adapter-sim " + version);
  EXPECT_EQ(version1.waitForExit(), 0);
  EXPECT_EQ(simErr(), "");
}

// --- what --load takes ---

// The 3 bytes 02 00 0B at address 0.
const char kBlinkHex[] = ":0300000002000BF0\n:00000001FF\n";

struct LoadCase {
  const char* name;
  std::string file;
  std::string content;
  std::vector<std::string> extra;  // more options
  Bytes flash;                     // what the chip must then hold from address 0
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class SimProgramLoad : public SimProgramTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(SimProgramLoad, FlashHoldsWhatTheFileDescribes) {
  const LoadCase& c = GetParam();
  writeFile(dir.file(c.file), c.content);
  std::vector<std::string> args = {"--load", dir.file(c.file)};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  startSim(args);
  writeBytes(dir.file("expected.bin"), c.flash);
  // Byte for byte, whatever the bytes look like.
  const CliRun r = zelmprog({"verify", "expected.bin", "--format", "bin"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"verify"}, r);
  EXPECT_EQ(sim->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SimProgram, SimProgramLoad,
    testing::Values(
        // SDCC names its output .ihx.
        LoadCase{"IhxName", "blink.ihx", kBlinkHex, {}, {0x02, 0x00, 0x0B}},
        LoadCase{"IhexNameInCapitals", "BLINK.IHEX", kBlinkHex, {}, {0x02, 0x00, 0x0B}},
        // Known by its content under any name, after blank lines or a byte order mark.
        LoadCase{"HexContentUnderTxt",
                 "blink.txt",
                 "\r\n" + std::string(kBlinkHex),
                 {},
                 {0x02, 0x00, 0x0B}},
        LoadCase{"HexContentAfterBom",
                 "fw",
                 "\xEF\xBB\xBF" + std::string(kBlinkHex),
                 {},
                 {0x02, 0x00, 0x0B}},
        LoadCase{"BinaryImage",
                 "fw.bin",
                 std::string("\x02\x00\x0B\x3A", 4),
                 {},
                 {0x02, 0x00, 0x0B, 0x3A}},
        // --format bin takes a HEX text byte for byte.
        LoadCase{"FormatBinTakesTextAsIs",
                 "notes.ihx",
                 ":0102",
                 {"--format", "bin"},
                 {':', '0', '1', '0', '2'}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(SimProgramTest, BrokenIhxIsRefusedWithItsLine) {
  writeFile(dir.file("bad.ihx"), ":0300000002000BF0\n:0300030002000BF1\n:00000001FF\n");
  SimProcess refused({"--load", dir.file("bad.ihx")}, dir.file("sim.err"));
  EXPECT_EQ(refused.firstLine(), "");
  EXPECT_EQ(refused.waitForExit(), 1);
  EXPECT_THAT(simErr(), HasSubstr("zelm-adapter-sim: HEX error in bad.ihx line 2: checksum"));
}

TEST_F(SimProgramTest, FormatHexMakesABinaryFailAsHex) {
  writeFile(dir.file("fw.bin"), std::string("\x02\x00\x0B", 3));
  SimProcess refused({"--load", dir.file("fw.bin"), "--format", "hex"}, dir.file("sim.err"));
  EXPECT_EQ(refused.firstLine(), "");
  EXPECT_EQ(refused.waitForExit(), 1);
  EXPECT_THAT(simErr(), HasSubstr("zelm-adapter-sim: HEX error in fw.bin"));
}

TEST_F(SimProgramTest, MissingFileIsNamed) {
  SimProcess refused({"--load", dir.file("gone.ihx")}, dir.file("sim.err"));
  EXPECT_EQ(refused.waitForExit(), 1);
  EXPECT_THAT(simErr(), HasSubstr("zelm-adapter-sim: File not found: " + dir.file("gone.ihx")));
}

// --- faults ---

struct FaultCase {
  const char* name;
  std::vector<std::string> fault;  // the program's options
  int exitCode;                    // zelmprog's
  std::string says;                // in zelmprog's standard error
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimProgramFault : public SimProgramTest, public testing::WithParamInterface<FaultCase> {};

constexpr std::size_t kImageSize = 300;

TEST_P(SimProgramFault, ZelmprogTellsWhatHappened) {
  const FaultCase& c = GetParam();
  writeBytes(dir.file("fw.bin"), pattern(kImageSize));
  startSim(c.fault);
  const CliRun r = zelmprog({"write", "fw.bin"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, c.exitCode) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr(c.says));
}

const std::string at(int commands) { return std::to_string(commands); }

INSTANTIATE_TEST_SUITE_P(
    SimProgram, SimProgramFault,
    testing::Values(FaultCase{"MuteInMidWrite",
                              {"--fault", "mute-after", at(kBeforeFirstByte + 9)},
                              kExitAdapter,
                              "Programming stopped at 0x0009: No reply from adapter to \"d"},
                    FaultCase{"GarbageInMidWrite",
                              {"--fault", "garbage-after", at(kBeforeFirstByte + 9)},
                              kExitAdapter,
                              "Programming stopped at 0x0009: Garbled reply from adapter to \"d"},
                    FaultCase{"GarbageFromTheStart",
                              {"--fault", "garbage-after", "0"},
                              kExitAdapter,
                              "Garbled reply from adapter to \"p\""},
                    FaultCase{"HangUpInMidWrite",
                              {"--fault", "hang-up-after", at(kBeforeFirstByte + 9)},
                              kExitAdapter,
                              "Programming stopped at 0x0009: Adapter hung up"},
                    // A CR LF adapter is one the engine understands, from any command on.
                    FaultCase{"CrLfInMidWrite",
                              {"--fault", "crlf-after", at(kBeforeFirstByte + 9)},
                              kExitOk,
                              "Wrote 300 bytes to the AT89S52, verified"},
                    FaultCase{"CrLfAndMuteLater",
                              {"--fault", "crlf-after", "3", "--fault", "mute-after",
                               at(kBeforeFirstByte + 9)},
                              kExitAdapter,
                              "Programming stopped at 0x0009: No reply from adapter to \"d"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SimProgramTest, HangUpEndsTheProgramWithThePort) {
  startSim({"--fault", "hang-up-after", "2"});
  const CliRun r = zelmprog({"info"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("Adapter hung up while answering \"c"));
  EXPECT_EQ(sim->waitForExit(), 0) << "the program outlived its port";
  EXPECT_THAT(simErr(), HasSubstr("zelm-adapter-sim: hung up after 2 commands\n"));
}

// One reply twice: its copy stands before the next command's own reply, so
// from then on every reply is one behind. Struck in mid-verify, the job must
// fail rather than report the board good.
TEST_F(SimProgramTest, ReplySentTwiceInMidVerifyFailsTheWrite) {
  writeBytes(dir.file("fw.bin"), pattern(kImageSize));
  // Detection, erase, the write's bytes and its close, then half the verify.
  startSim({"--fault", "twice-after", at(kBeforeFirstByte + kImageSize + 2 + kImageSize / 2)});
  const CliRun r = zelmprog({"write", "fw.bin"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: "));
  EXPECT_THAT(r.err, Not(HasSubstr("Wrote 300 bytes")));
}

TEST_F(SimProgramTest, UnknownFaultOrCountIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--fault", "deaf-after", "3"},
        std::vector<std::string>{"--fault", "mute-after", "-1"},
        std::vector<std::string>{"--fault", "mute-after", "x"},
        std::vector<std::string>{"--fault", "mute-after"}}) {
    SimProcess refused(args, dir.file("sim.err"));
    EXPECT_EQ(refused.firstLine(), "");
    EXPECT_EQ(refused.waitForExit(), 2) << args[1];
    EXPECT_THAT(simErr(), HasSubstr("usage: zelm-adapter-sim")) << args[1];
  }
}

// --- the board taken away and placed again ---

TEST_F(SimProgramTest, Sigusr1TakesTheBoardAwayAndSigusr2PlacesANewOne) {
  writeBytes(dir.file("fw.bin"), pattern(20));
  writeFile(dir.file("blink.ihx"), kBlinkHex);
  startSim({"--load", dir.file("blink.ihx")});
  sim->signal(SIGUSR1);
  // The program says so once it has acted.
  for (int i = 0; i < 3000 && simErr().find("board taken away") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const CliRun away = zelmprog({"info"});
  EXPECT_EQ(away.exitCode, kExitChip) << describe({"info"}, away);
  EXPECT_THAT(away.err, HasSubstr("No chip found"));

  sim->signal(SIGUSR2);
  for (int i = 0; i < 3000 && simErr().find("new board placed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A blank chip: what blink.ihx had put there is gone.
  writeBytes(dir.file("blink.bin"), {0x02, 0x00, 0x0B});
  const CliRun placed = zelmprog({"verify", "blink.bin"});
  EXPECT_NE(placed.exitCode, kExitOk) << describe({"verify"}, placed);
  EXPECT_THAT(placed.err, HasSubstr("Verify error at 0x0000"));
  EXPECT_EQ(sim->stop(), 0);
}

}  // namespace
