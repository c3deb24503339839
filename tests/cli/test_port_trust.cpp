// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog and the port it uses: held by one program at a time, left as it
// was found, never the program's own terminal; and replies that do not
// belong to the command they seem to answer (one reply too many, the late
// reply of a killed run).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "CliTest.h"
#include "ExitCode.h"
#include "TestTermios.h"

using ::testing::HasSubstr;
using ::testing::Not;
using zelmsim::ChipKind;

namespace {

// What detection sends: "p", two signature words, then the lock bits ("p", the word, "r").
constexpr std::size_t kDetection = 6;

struct HolderCase {
  const char* name;
  bool plainUser;  // both programs as nobody, whom TIOCEXCL stops (root passes it)
};
void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class PortInUse : public CliSim, public testing::WithParamInterface<HolderCase> {};

// Two zelmprog on one port: the second is refused and sends nothing, and the
// first goes on undisturbed.
TEST_P(PortInUse, ASecondZelmprogIsRefusedAndSendsNothing) {
  CliOptions options;
  if (GetParam().plainUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run zelmprog as another user";
    chmod(sim.slavePath().c_str(), 0666);
    options.uid = 65534;
    options.gid = 65534;
    options.cwd = "/";
  } else {
    options.cwd = dir.path();
  }
  // Paced, a blank-check of the whole flash takes some 40 s: time enough.
  sim.setPaced(true);
  CliProcess first;
  ASSERT_TRUE(first.start({"blank-check", "-P", sim.portName()}, options));
  ASSERT_TRUE(sim.waitForCommands(kDetection + 10, 30000)) << first.errSoFar();
  const std::size_t before = sim.commands().size();

  const CliRun second = runZelmprog({"info", "-P", sim.portName()}, options);
  if (second.exitCode == 126 || second.exitCode == 127) GTEST_SKIP() << "cannot run as nobody";
  EXPECT_EQ(second.exitCode, kExitPort) << describe({"info"}, second);
  EXPECT_THAT(second.err,
              HasSubstr("Port in use: " + sim.portName() + " is held by another program"));
  EXPECT_EQ(second.out, "");

  // Only the first one's reads reached the adapter meanwhile.
  const Commands commands = sim.commands();
  for (std::size_t k = before; k < commands.size(); ++k)
    EXPECT_EQ(commands[k], "g") << "command " << k << " is not the first run's";
  first.signal(SIGINT);
  const CliRun end = first.wait();
  EXPECT_EQ(end.exitCode, kExitStopped) << end.err;
  EXPECT_THAT(end.err, Not(HasSubstr("Garbled")));
}

INSTANTIATE_TEST_SUITE_P(Users, PortInUse,
                         testing::Values(HolderCase{"AsThisUser", false},
                                         HolderCase{"AsPlainUser", true}),
                         [](const testing::TestParamInfo<HolderCase>& i) { return i.param.name; });

class PortRestore : public CliSim {};

TEST_F(PortRestore, ZelmprogLeavesThePortAsItFoundIt) {
  const int look = open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(look, 0);
  termios found;
  ASSERT_TRUE(setCookedAt19200(look, found));
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_EQ(settingsDiffer(look, found), "");
  close(look);
}

struct OwnTerminalCase {
  const char* name;
  bool byItsName;  // pts/N rather than tty
};
void PrintTo(const OwnTerminalCase& c, std::ostream* os) { *os << c.name; }

class OwnTerminal : public testing::TestWithParam<OwnTerminalCase> {};

// zelmprog started on a terminal of the test's, its controlling terminal:
// naming that as the port is refused before anything is sent or changed.
TEST_P(OwnTerminal, IsRefusedAsAPort) {
  ScopedWorkDir dir;
  int master = -1, slave = -1;
  char name[64];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios found;
  ASSERT_TRUE(setCookedAt19200(slave, found));
  const std::string path = name;
  const std::string port = GetParam().byItsName ? path.substr(5) : "tty";

  CliOptions options;
  options.cwd = dir.path();
  options.guardMs = 30000;
  options.inChild = [path] {
    // A session of its own, whose first terminal opened becomes its controlling one.
    if (setsid() < 0) return false;
    return open(path.c_str(), O_RDWR) >= 0;
  };
  const CliRun r = runZelmprog({"info", "-P", port}, options);
  EXPECT_EQ(r.exitCode, kExitPort) << describe({"info", "-P", port}, r);
  EXPECT_THAT(r.err, HasSubstr("Port refused: " + port + " is this program's own terminal"));
  char sent[64];
  EXPECT_LE(read(master, sent, sizeof sent), 0) << "something was written to the terminal";
  EXPECT_EQ(settingsDiffer(slave, found), "");
  close(slave);
  close(master);
}

INSTANTIATE_TEST_SUITE_P(Names, OwnTerminal,
                         testing::Values(OwnTerminalCase{"Tty", false},
                                         OwnTerminalCase{"ByItsPtsName", true}),
                         [](const testing::TestParamInfo<OwnTerminalCase>& i) {
                           return i.param.name;
                         });

// One reply given twice puts every later reply one command late.
enum class Job { Read, BlankCheck, Verify };
struct DoubleCase {
  const char* name;
  Job job;
  bool paced;
};
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.name; }

class ReplyGivenTwice : public CliSim, public testing::WithParamInterface<DoubleCase> {};

TEST_P(ReplyGivenTwice, FailsAsAGarbledReply) {
  const DoubleCase& c = GetParam();
  sim.setPaced(c.paced);
  std::vector<std::string> args;
  if (c.job == Job::Read) {
    // Before: "Read 477 bytes", the file shifted from byte 22 on.
    const Bytes flash = pattern(477);
    sim.setFlash(flash);
    for (int k = 0; k < 22; ++k) sim.queueReply('g', std::to_string(flash[k]) + "\r");
    sim.queueReply('g', std::to_string(flash[22]) + "\r" + std::to_string(flash[22]) + "\r");
    args = {"read", "out.bin"};
  } else if (c.job == Job::BlankCheck) {
    // Before: blank, on a chip holding a 00 in its last byte.
    sim.setFlash(Bytes{0x00}, 8191);
    sim.queueReply('g', "255\r255\r");
    args = {"blank-check"};
  } else {
    // Before: "Verify OK" on a chip whose last byte differs.
    Bytes flash(40, 0x00);
    flash.back() = 0x01;
    sim.setFlash(flash);
    writeBytes(file("image.bin"), Bytes(40, 0x00));
    sim.queueReply('g', "0\r0\r");
    args = {"verify", "image.bin"};
  }
  const CliRun r = run(args);
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr("Garbled reply from adapter"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Verify OK")));
  if (c.job == Job::Read) {
    EXPECT_FALSE(fileExists(file("out.bin")));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReplyGivenTwice,
                         testing::Values(DoubleCase{"Read", Job::Read, false},
                                         DoubleCase{"ReadPaced", Job::Read, true},
                                         DoubleCase{"BlankCheck", Job::BlankCheck, false},
                                         DoubleCase{"Verify", Job::Verify, false},
                                         DoubleCase{"VerifyPaced", Job::Verify, true}),
                         [](const testing::TestParamInfo<DoubleCase>& i) { return i.param.name; });

class KilledRun : public CliSim {};

// A read killed while its "g" is still unanswered: the reply comes later,
// when the next run has sent its "p". It must not be taken for the answer
// (an AT89S52 "with scheme 102"): drained, or a garbled reply.
TEST_F(KilledRun, ItsLateReplyNeverAnswersTheNextRun) {
  sim.setPaced(true);
  sim.setFlash(Bytes(8192, 102));
  CliProcess killed;
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(killed.start({"read", "out.bin", "-P", sim.portName()}, options));
  ASSERT_TRUE(sim.waitForCommands(kDetection + 12, 30000)) << killed.errSoFar();
  sim.lateReplyAfter(0, 800);
  // The struck "g" is out within a few ms; its run then waits for the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  killed.signal(SIGKILL);
  const CliRun gone = killed.wait();
  ASSERT_EQ(gone.signal, SIGKILL);

  const CliRun r = run({"info"});
  if (r.exitCode == kExitOk) {
    // Drained before "p" went out: the true answers.
    EXPECT_THAT(r.out, HasSubstr("AT89S52"));
    EXPECT_THAT(r.out, HasSubstr("(scheme 1)"));
  } else {
    EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"info"}, r);
    EXPECT_THAT(r.err, HasSubstr("Garbled reply from adapter"));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("102")));
  EXPECT_THAT(r.err, Not(HasSubstr("No chip found")));
}

}  // namespace
