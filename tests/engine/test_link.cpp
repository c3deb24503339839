// SPDX-License-Identifier: GPL-3.0-or-later
// The serial link: opening the port, the bytes of one exchange, and how an
// exchange ends when the adapter misbehaves. The engine's own setupComm runs
// on a pty slave with the simulated adapter on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ChipModel.h"
#include "JobResult.h"
#include "ReplyParser.h"
#include "SimLink.h"
#include "WxStrings.h"

namespace {

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using Clock = std::chrono::steady_clock;

// An exchange that gets no proper reply must still end well within this.
constexpr auto kFailureBound = std::chrono::seconds(3);

TEST(LinkOpen, SetupCommOpensThePtyRawAndLogsIt) {
  ScopedWorkDir dir;
  AdapterSim sim;
  ASSERT_TRUE(sim.start());
  ZelmProgrammer engine;
  engine.setComDevice(sim.portName());
  EXPECT_EQ(utf8(engine.getComDevice()), sim.slavePath());

  const int fd = engine.setupComm();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(engine.getSerialDescripter(), fd);
  // A pseudo-terminal refuses the low-latency request; the port works all the same.
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"Opening port " + sim.slavePath(),
                                      "Port Opend. fd:  " + std::to_string(fd),
                                      "Low-latency mode not offered by " + sim.slavePath() +
                                          ": Inappropriate ioctl for device"}));

  // 9600 8N1, raw, reads that return at once, and never blocking.
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
            static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

  const LinkResult r = engine.sendSerialCommand("p", true);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, 1u);
}

struct OpenFailureCase {
  const char* name;
  const char* portName;  // nullptr: the engine as constructed, no port chosen
  const char* path;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class LinkOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(LinkOpenFailure, ReturnsMinusOneAndHoldsNothing) {
  const OpenFailureCase& c = GetParam();
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  if (c.portName) engine.setComDevice(c.portName);
  const int before = openDescriptorCount();

  EXPECT_EQ(engine.setupComm(), -1);
  EXPECT_EQ(engine.getSerialDescripter(), -1);
  EXPECT_EQ(openDescriptorCount(), before);
  const std::vector<std::string> log = logMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), std::string("Opening port ") + c.path);
  // At most one more line, saying why.
  EXPECT_LE(log.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkOpenFailure,
    testing::Values(OpenFailureCase{"NotSelected", nullptr, "Not selected"},
                    // The port list's placeholder when no adapter is plugged in.
                    OpenFailureCase{"Missing", "None", "/dev/None"},
                    // Opens, but is no terminal: refused, and closed again.
                    OpenFailureCase{"NotATerminal", "null", "/dev/null"}),
    [](const testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

TEST(LinkOpen, ReopeningHoldsOneDescriptorAndTheLastOneWorks) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  const int held = openDescriptorCount();
  for (int i = 0; i < 20; ++i) ASSERT_GE(link.engine.setupComm(), 0);
  EXPECT_EQ(openDescriptorCount(), held);

  const LinkResult r = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, 1u);
}

TEST(LinkOpen, EngineClosesItsPortWhenDestroyed) {
  ScopedWorkDir dir;
  AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const int before = openDescriptorCount();
  {
    ZelmProgrammer engine;
    engine.setComDevice(sim.portName());
    ASSERT_GE(engine.setupComm(), 0);
    EXPECT_EQ(openDescriptorCount(), before + 1);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(LinkOpen, ClosedPortSendsNothingToWhateverReusesItsNumber) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.engine.closePort();
  EXPECT_EQ(link.engine.getSerialDescripter(), -1);

  // A file opened now may well get the old number; the engine must not write into it.
  const std::string other = link.dir.file("other.bin");
  writeFile(other, "");
  FILE* f = std::fopen(other.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const LinkResult r = link.engine.sendSerialCommand("p", true);
  std::fclose(f);
  EXPECT_FALSE(r);
  EXPECT_EQ(utf8(r.failure).rfind("Port not open", 0), 0u) << utf8(r.failure);
  EXPECT_EQ(readFile(other), "");
}

struct WireCase {
  unsigned long word;
  const char* wire;
};

class LinkClockCommand : public testing::TestWithParam<WireCase> {};

TEST_P(LinkClockCommand, WritesTheWordInDecimalBetweenTwoCs) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  const LinkResult r = link.engine.clock_command(GetParam().word);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(link.sim.received(), GetParam().wire);
  ASSERT_EQ(link.sim.exchanges().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Words, LinkClockCommand,
                         testing::Values(WireCase{0x24000000, "c603979776c"},
                                         WireCase{0xACE00000, "c2900361216c"},
                                         WireCase{0x28000000, "c671088640c"}, WireCase{0, "c0c"},
                                         WireCase{0xFFFFFFFF, "c4294967295c"}));

struct ReplyCase {
  const char* name;
  std::string bytes;
  bool ok;
  unsigned long value;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class LinkReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(LinkReply, DigitsUpToOneTerminatorGiveTheValue) {
  const ReplyCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('p', c.bytes);

  const LinkResult r = link.engine.sendSerialCommand("p", true);
  EXPECT_EQ(link.sim.received(), "p");
  EXPECT_EQ(r.ok, c.ok) << utf8(r.failure);
  if (c.ok) {
    EXPECT_EQ(r.value, c.value);
  } else {
    EXPECT_FALSE(r.failure.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LinkReply,
    testing::Values(ReplyCase{"CarriageReturn", "81\r", true, 81},
                    ReplyCase{"LeadingZerosAndLetter", "007x", true, 7},
                    ReplyCase{"Blank", "255 ", true, 255},
                    ReplyCase{"ByteAbove127", "12\xb5", true, 12},
                    ReplyCase{"FortyNineDigits", std::string(47, '0') + "81\r", true, 81},
                    ReplyCase{"FortyNineNines", std::string(49, '9') + "\r", true, ULONG_MAX},
                    ReplyCase{"FiftyDigits", std::string(50, '1') + "\r", false, 0},
                    // Every reply is a number: a terminator alone is no value.
                    ReplyCase{"LoneLineFeed", "\n", false, 0},
                    ReplyCase{"LoneLetter", "x", false, 0}, ReplyCase{"Minus", "-", false, 0},
                    ReplyCase{"Error", "ERR\r", false, 0}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A reply without digits fails the exchange with a text that names the
// command and shows what came.
TEST(LinkReplyRules, ReplyWithoutDigitsNamesTheCommandAndTheBytes) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('g', "x");
  const std::size_t logged = logMessages().size();

  const LinkResult r = link.engine.sendSerialCommand("g", true);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(utf8(r.failure), "Garbled reply from adapter to \"g\": \"x\" holds no number (" +
                                 link.sim.slavePath() + ")");
  EXPECT_EQ(logMessagesAfter(logged), std::vector<std::string>{utf8(r.failure)});
}

// Within one operation every reply ends in the byte the first one ended in;
// another one is an adapter out of step. A new operation learns anew.
TEST(LinkReplyRules, TerminatorIsLearnedPerOperation) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('p', "1x");
  link.sim.queueReply('w', "0\r");
  link.engine.beginOperation();
  ASSERT_TRUE(link.engine.sendSerialCommand("p", true));
  const LinkResult second = link.engine.sendSerialCommand("w", true);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(utf8(second.failure),
            "Garbled reply from adapter to \"w\": \"0\\r\", where its "
            "replies end in \"x\" (" +
                link.sim.slavePath() + ")");

  link.sim.queueReply('p', "1\r");
  link.engine.beginOperation();
  const LinkResult fresh = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(fresh) << utf8(fresh.failure);
  EXPECT_EQ(fresh.value, 1u);
}

// A CR LF adapter: the line feed belongs to the reply before it; nothing
// waits for it, and it never answers the next command.
TEST(LinkReplyRules, LineFeedAfterACarriageReturnBelongsToThatReply) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.setTerminator(zelmsim::Terminator::CRLF);
  link.engine.beginOperation();
  for (int i = 0; i < 5; ++i) {
    const LinkResult r = link.engine.sendSerialCommand("p", true);
    ASSERT_TRUE(r) << utf8(r.failure);
    EXPECT_EQ(r.value, 1u);
  }
  EXPECT_EQ(link.sim.received(), "ppppp");
  // A line feed is dropped only right after a carriage return: an LF adapter
  // still needs its LF as the terminator.
  link.sim.setTerminator(zelmsim::Terminator::LF);
  link.engine.beginOperation();
  const LinkResult lf = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(lf) << utf8(lf.failure);
  EXPECT_EQ(lf.value, 1u);
}

// A stray byte, or the reply to an exchange that already gave up, must not
// answer the next operation's first command.
TEST(LinkReplyRules, StaleBytesAreDrainedBeforeTheNextOperation) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('p', "1\r7\r");  // one reply too many
  link.engine.beginOperation();
  ASSERT_TRUE(link.engine.sendSerialCommand("p", true));

  link.engine.beginOperation();
  const LinkResult next = link.engine.sendSerialCommand("w", true);
  ASSERT_TRUE(next) << utf8(next.failure);
  EXPECT_EQ(next.value, 0u) << "answered by the stale 7";
}

// A seed whose first garbage burst opens with a run of digits (too long for a
// reply) or with a single non-digit (a terminator, so the value 0).
uint32_t garbageSeed(bool digitsFirst) {
  for (uint32_t seed = 1; seed < 10000; ++seed) {
    std::mt19937 rng(seed);
    const std::string burst = zelmsim::garbageBurst(rng);
    if (isNumber(burst[0]) == digitsFirst) return seed;
  }
  return 0;
}

struct FaultCase {
  const char* name;
  std::function<void(AdapterSim&)> inject;
  const char* failure;  // part of the failure text
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LinkFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LinkFault, EndsInOneClearFailureWithinTheBound) {
  const FaultCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  c.inject(link.sim);
  const std::size_t logged = logMessages().size();

  const Clock::time_point start = Clock::now();
  const LinkResult r = link.engine.sendSerialCommand("p", true);
  EXPECT_LT(Clock::now() - start, kFailureBound);

  ASSERT_FALSE(r.ok);
  EXPECT_NE(utf8(r.failure).find(c.failure), std::string::npos) << utf8(r.failure);
  EXPECT_EQ(logMessagesAfter(logged), std::vector<std::string>{utf8(r.failure)});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFault,
    testing::Values(FaultCase{"Muted", [](AdapterSim& sim) { sim.muteAfter(0); },
                              "No reply from adapter to \"p\" within 1000 ms"},
                    FaultCase{"HungUp", [](AdapterSim& sim) { sim.hangUpAfter(0); }, "hung up"},
                    FaultCase{"Garbage",
                              [](AdapterSim& sim) { sim.garbageAfter(0, garbageSeed(true)); },
                              "Reply to \"p\" longer than 49 digits"},
                    // Digits and then silence: no terminator ever comes.
                    FaultCase{"Unterminated", [](AdapterSim& sim) { sim.queueReply('p', "12"); },
                              "Reply from adapter to \"p\" began with \"12\" and did not end "
                              "within 1000 ms"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Garbage that opens with a non-digit is no reply either.
TEST(LinkFaults, GarbageOpeningWithANonDigitFails) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  const uint32_t seed = garbageSeed(false);
  ASSERT_NE(seed, 0u);
  link.sim.garbageAfter(0, seed);
  const LinkResult r = link.engine.sendSerialCommand("p", true);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(utf8(r.failure).find("Garbled reply from adapter to \"p\""), std::string::npos)
      << utf8(r.failure);
}

TEST(LinkFaults, AfterAHangUpTheNextCommandFailsToo) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.hangUpAfter(0);
  EXPECT_FALSE(link.engine.sendSerialCommand("p", true));
  ASSERT_TRUE(link.sim.hungUp());

  const Clock::time_point start = Clock::now();
  const LinkResult r = link.engine.sendSerialCommand("r", true);
  EXPECT_LT(Clock::now() - start, kFailureBound);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(utf8(r.failure).find("\"r\""), std::string::npos) << utf8(r.failure);
}

TEST(LinkFaults, SendingWithoutAPortFails) {
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  const LinkResult r = engine.sendSerialCommand("p", true);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(utf8(r.failure), "Port not open, could not send \"p\" (Not selected)");
  EXPECT_EQ(logMessages(), std::vector<std::string>{utf8(r.failure)});
}

// A command is 1 to 19 bytes; anything else never reaches the wire.
TEST(LinkFaults, CommandsOutsideTheBufferAreNotSent) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  for (const std::string& command : {std::string(), std::string(20, 'w')}) {
    const LinkResult r = link.engine.sendSerialCommand(command, true);
    EXPECT_FALSE(r.ok) << command.size() << " bytes";
  }
  const LinkResult longest = link.engine.sendSerialCommand("c4294967295c", true);
  EXPECT_TRUE(longest) << utf8(longest.failure);
  EXPECT_EQ(link.sim.received(), "c4294967295c");
}

TEST(LinkFaults, WithoutReplyReturnsRightAfterWriting) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.muteAfter(0);
  const LinkResult r = link.engine.sendSerialCommand("w", false);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, 0u);
  ASSERT_TRUE(link.sim.waitForCommands(1, 1000));
  EXPECT_EQ(link.sim.received(), "w");
}

}  // namespace
