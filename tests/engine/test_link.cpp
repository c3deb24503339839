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
#include "SimLink.h"

namespace {

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using Clock = std::chrono::steady_clock;

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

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
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"Opening port " + sim.slavePath(),
                                                     "Port Opend. fd:  " + std::to_string(fd)}));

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
    EXPECT_NE(utf8(r.failure).find("longer than 49 digits"), std::string::npos) << utf8(r.failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LinkReply,
    testing::Values(ReplyCase{"CarriageReturn", "81\r", true, 81},
                    ReplyCase{"LeadingZerosAndLetter", "007x", true, 7},
                    ReplyCase{"LoneLineFeed", "\n", true, 0}, ReplyCase{"LoneLetter", "x", true, 0},
                    ReplyCase{"Blank", "255 ", true, 255},
                    // No sign: '-' is a terminator like any other.
                    ReplyCase{"Minus", "-", true, 0}, ReplyCase{"ByteAbove127", "12\xb5", true, 12},
                    ReplyCase{"FortyNineDigits", std::string(47, '0') + "81\r", true, 81},
                    ReplyCase{"FortyNineNines", std::string(49, '9') + "\r", true, ULONG_MAX},
                    ReplyCase{"FiftyDigits", std::string(50, '1') + "\r", false, 0}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A byte after the terminator is the start of the next reply: the engine
// discards pending input only when it opens the port.
TEST(LinkReplyOrder, ByteAfterTheTerminatorAnswersTheNextCommand) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('p', "81\r\n");
  link.sim.queueReply('r', "5\r");

  const LinkResult first = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(first) << utf8(first.failure);
  EXPECT_EQ(first.value, 81u);
  // Answered by the left-over line feed...
  const LinkResult second = link.engine.sendSerialCommand("r", true);
  ASSERT_TRUE(second) << utf8(second.failure);
  EXPECT_EQ(second.value, 0u);
  // ... so every reply from here on is one command late.
  const LinkResult third = link.engine.sendSerialCommand("w", true);
  ASSERT_TRUE(third) << utf8(third.failure);
  EXPECT_EQ(third.value, 5u);
  EXPECT_EQ(link.sim.received(), "prw");

  // Opening the port again drops what is pending ("w"'s own reply).
  ASSERT_TRUE(link.sim.waitForCommands(3, 1000));
  ASSERT_GE(link.engine.setupComm(), 0);
  const LinkResult fresh = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(fresh) << utf8(fresh.failure);
  EXPECT_EQ(fresh.value, 1u);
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
                              "No reply from adapter to \"p\""}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Garbage that opens with a non-digit reads, as the protocol says, as a reply
// of the value 0; the exchange ends at once all the same.
TEST(LinkFaults, GarbageOpeningWithANonDigitReadsAsZero) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  const uint32_t seed = garbageSeed(false);
  ASSERT_NE(seed, 0u);
  link.sim.garbageAfter(0, seed);
  const LinkResult r = link.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, 0u);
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
