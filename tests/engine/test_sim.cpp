// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated adapter itself, driven over the raw pseudo-terminal the way
// the program drives a real adapter: bytes written to the slave, replies read
// back with poll.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AdapterSim.h"
#include "SimProgram.h"
#include "TestFiles.h"
#include "TestTermios.h"

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using zelmsim::Terminator;
using Clock = std::chrono::steady_clock;

namespace {

// 9600 baud 8N1.
constexpr double kByteMs = 10.0 * 1000.0 / 9600.0;
// The sim takes the pseudo-terminal's own delay off the wire time it charges
// (tens of microseconds each way), so it may beat a wire by that much.
constexpr double kPtySlackMs = 0.1;

// The program's end of the link: the slave opened and set up as the engine does.
class Port {
 public:
  explicit Port(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) setAsEngine(fd);
  }
  ~Port() {
    if (fd >= 0) close(fd);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  bool ok() const { return fd >= 0; }

  void send(const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // One reply as the engine reads it: digits, then one byte that is not a digit.
  std::string reply(int timeoutMs = 1000) {
    std::string r;
    while (readByte(r, timeoutMs)) {
      if (r.back() < '0' || r.back() > '9') break;
    }
    return r;
  }

  // Everything that arrives until the line has been quiet for `quietMs`.
  std::string drain(int quietMs = 60) {
    std::string r;
    while (readByte(r, quietMs)) {
    }
    return r;
  }

  std::string exchange(const std::string& command) {
    send(command);
    return reply();
  }

  // Waits for one byte; false on time-out or when the line is gone.
  bool readByte(std::string& into, int timeoutMs) {
    // Reads one byte at a time, as the engine does.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
    char ch;
    if (read(fd, &ch, 1) != 1) return false;
    into += ch;
    return true;
  }

  int fd = -1;
};

std::string cmd(uint32_t word) { return "c" + std::to_string(word) + "c"; }

// --- the answers of each chip kind ---

struct KindCase {
  ChipKind kind;
  std::vector<std::pair<std::string, std::string>> exchanges;  // command, exact reply
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << zelmsim::chipKindName(c.kind); }

class AdapterSimChipKind : public testing::TestWithParam<KindCase> {};

TEST_P(AdapterSimChipKind, AnswersProgrammingEnableSignaturesAndCounts) {
  AdapterSim sim(GetParam().kind);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  ASSERT_TRUE(port.ok());
  for (const auto& [command, expected] : GetParam().exchanges)
    EXPECT_EQ(port.exchange(command), expected) << "command " << command;
}

INSTANTIATE_TEST_SUITE_P(
    AdapterSim, AdapterSimChipKind,
    testing::Values(KindCase{ChipKind::AT89S51,
                             {{"p", "1\r"},
                              {cmd(0x28000000), "30\r"},
                              {cmd(0x28010000), "81\r"},
                              // The last instruction byte is only clocked out, never read.
                              {cmd(0x280100AA), "81\r"},
                              {cmd(0x24000000), "0\r"},
                              {cmd(0x12345678), "0\r"},
                              {"b", "6\r"},
                              {"g", "255\r"}}},
                    KindCase{ChipKind::AT89S52,
                             {{"p", "1\r"},
                              {cmd(0x28000000), "30\r"},
                              {cmd(0x28010000), "82\r"},
                              {cmd(0x24000000), "0\r"},
                              {"e", "0\r"},
                              {"r", "0\r"},
                              {"w", "0\r"},
                              {"d1d", "0\r"}}},
                    KindCase{ChipKind::AT89S8253,
                             {{"p", "2\r"},
                              {"c671100928c", "30\r"},
                              {"c671101184c", "115\r"},
                              // Scheme 1's words name no signature byte on this chip.
                              {cmd(0x28010000), "0\r"},
                              {cmd(0x24000000), "7\r"}}},
                    KindCase{ChipKind::None,
                             {{"p", "0\r"},
                              {cmd(0x28000000), "255\r"},
                              {cmd(0x28003100), "255\r"},
                              {"b", "6\r"},
                              {"g", "255\r"}}}));

// --- flash: AND writes, erase, the byte pointer and "b" ---

class AdapterSimFlash : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    port = std::make_unique<Port>(sim.slavePath());
    ASSERT_TRUE(port->ok());
  }
  AdapterSim sim{ChipKind::AT89S51};
  std::unique_ptr<Port> port;
};

TEST_F(AdapterSimFlash, WriteOnlyClearsBitsLikeRealFlash) {
  sim.setFlash({0xFF, 0x0F, 0xAA});
  port->exchange("w");
  port->exchange("d240d");  // 0xF0 into an erased cell
  port->exchange("d240d");  // 0xF0 over 0x0F: nothing left
  port->exchange("d255d");  // 0xFF leaves 0xAA alone
  const std::vector<uint8_t> f = sim.flash();
  EXPECT_EQ(f[0], 0xF0);
  EXPECT_EQ(f[1], 0x00);
  EXPECT_EQ(f[2], 0xAA);

  port->exchange("w");
  EXPECT_EQ(port->exchange("g"), "240\r");
  EXPECT_EQ(port->exchange("g"), "0\r");
  EXPECT_EQ(port->exchange("g"), "170\r");
  EXPECT_EQ(port->exchange("g"), "255\r");
}

TEST_F(AdapterSimFlash, EraseRestoresOnesAndClearsLockBits) {
  sim.setFlash(std::vector<uint8_t>(4096, 0x00));
  sim.setProgrammedLockBits(7);
  EXPECT_EQ(port->exchange("e"), "0\r");
  EXPECT_EQ(sim.flash(), std::vector<uint8_t>(4096, 0xFF));
  EXPECT_EQ(sim.programmedLockBits(), 0);
  EXPECT_EQ(port->exchange(cmd(0x24000000)), "0\r");
}

TEST_F(AdapterSimFlash, CountIsLastUsedBytePlusSixAndRestartsThePointer) {
  EXPECT_EQ(port->exchange("b"), "6\r");
  sim.setFlash({0x12, 0xFF, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(sim.usedSize(), 3u);
  port->exchange("g");
  port->exchange("g");
  EXPECT_EQ(port->exchange("b"), "9\r");
  EXPECT_EQ(port->exchange("g"), "18\r");  // address 0 again

  // The last byte of the flash counts like any other.
  sim.setFlash({0x7E}, 4095);
  EXPECT_EQ(port->exchange("b"), "4102\r");
}

TEST_F(AdapterSimFlash, PointerStopsAtTheEndOfTheFlash) {
  sim.setFlash({0x01}, 4095);
  port->send(std::string(4095, 'g'));
  ASSERT_TRUE(sim.waitForCommands(4095, 5000));
  port->drain(20);
  EXPECT_EQ(port->exchange("g"), "1\r");
  EXPECT_EQ(port->exchange("d0d"), "0\r");  // nowhere to go: changes nothing
  EXPECT_EQ(port->exchange("g"), "255\r");
  EXPECT_EQ(sim.flash().size(), 4096u);
  EXPECT_EQ(sim.flash()[4095], 0x01);
}

// --- lock bits: two encodings, only ever programmed until an erase ---

struct LockCase {
  ChipKind kind;
  uint32_t word;
  uint8_t programmed;  // LB1..LB3 as bits 0..2
  const char* readBack;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << zelmsim::chipKindName(c.kind) << " word 0x" << std::hex << c.word;
}

class AdapterSimLockBits : public testing::TestWithParam<LockCase> {};

TEST_P(AdapterSimLockBits, WriteWordProgramsAndReadReportsInTheChipsEncoding) {
  const LockCase& c = GetParam();
  AdapterSim sim(c.kind);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  port.exchange("p");
  port.exchange(cmd(c.word));
  EXPECT_EQ(sim.programmedLockBits(), c.programmed);
  EXPECT_EQ(port.exchange(cmd(0x24000000)), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(AdapterSim, AdapterSimLockBits,
                         testing::Values(LockCase{ChipKind::AT89S51, 0xACE00000, 0, "0\r"},
                                         LockCase{ChipKind::AT89S51, 0xACE10000, 1, "4\r"},
                                         LockCase{ChipKind::AT89S52, 0xACE20000, 3, "12\r"},
                                         LockCase{ChipKind::AT89S52, 0xACE30000, 7, "28\r"},
                                         LockCase{ChipKind::AT89S8253, 0xACE70000, 0, "7\r"},
                                         LockCase{ChipKind::AT89S8253, 0xACE60000, 1, "6\r"},
                                         LockCase{ChipKind::AT89S8253, 0xACE40000, 3, "4\r"},
                                         LockCase{ChipKind::AT89S8253, 0xACE00000, 7, "0\r"}));

TEST(AdapterSimLockBits, AccumulateUntilErase) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  port.exchange(cmd(0xACE20000));  // mode 3
  port.exchange(cmd(0xACE10000));  // mode 2 cannot take LB2 back
  EXPECT_EQ(port.exchange(cmd(0x24000000)), "12\r");
  port.exchange("e");
  EXPECT_EQ(port.exchange(cmd(0x24000000)), "0\r");
}

// --- terminators and exact replies ---

class AdapterSimTerminator : public testing::TestWithParam<std::pair<Terminator, const char*>> {};

TEST_P(AdapterSimTerminator, EndsEveryReply) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setTerminator(GetParam().first);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  port.send("p");
  EXPECT_EQ(port.drain(), std::string("1") + GetParam().second);
  port.send(cmd(0x28010000));
  EXPECT_EQ(port.drain(), std::string("82") + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(AdapterSim, AdapterSimTerminator,
                         testing::Values(std::make_pair(Terminator::CR, "\r"),
                                         std::make_pair(Terminator::LF, "\n"),
                                         std::make_pair(Terminator::CRLF, "\r\n")));

TEST(AdapterSimQueuedReply, ReplacesTheRepliesOfOneLetterInOrder) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.queueReply('c', "81\r");
  sim.queueReply('c', "007x");
  sim.queueReply('c', "\n");
  sim.queueReply('p', "286\r");
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  EXPECT_EQ(port.exchange("g"), "255\r");
  EXPECT_EQ(port.exchange("p"), "286\r");
  port.send(cmd(0x28000000));
  EXPECT_EQ(port.drain(), "81\r");
  port.send(cmd(0x28000000));
  EXPECT_EQ(port.drain(), "007x");
  port.exchange("w");
  port.send("d0d");  // queued replies of another letter stay for it
  EXPECT_EQ(port.drain(), "0\r");
  port.send(cmd(0x28000000));
  EXPECT_EQ(port.drain(), "\n");
  EXPECT_EQ(port.exchange(cmd(0x28000000)), "30\r");
  EXPECT_EQ(sim.flash()[0], 0x00) << "the command still acts";
}

// --- faults ---

TEST(AdapterSimFaults, MuteStopsRepliesButCommandsStillAct) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  sim.muteAfter(2);
  EXPECT_EQ(port.exchange("p"), "1\r");
  EXPECT_EQ(port.exchange("w"), "0\r");
  port.send("d7d");
  port.send("g");
  EXPECT_TRUE(sim.waitForCommands(4, 1000));
  EXPECT_EQ(port.drain(150), "");
  EXPECT_EQ(sim.flash()[0], 7);

  sim.clearFaults();
  EXPECT_EQ(port.exchange("w"), "0\r");
  EXPECT_EQ(port.exchange("g"), "7\r");
}

TEST(AdapterSimFaults, HangUpIsSeenAsEioOrPollhup) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  sim.hangUpAfter(1);
  EXPECT_EQ(port.exchange("p"), "1\r");
  EXPECT_FALSE(sim.hungUp());
  port.send("g");

  pollfd p{port.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "no sign of the hang-up";
  char ch;
  const ssize_t n = read(port.fd, &ch, 1);
  const int err = errno;
  EXPECT_TRUE((p.revents & POLLHUP) || (n < 0 && err == EIO))
      << "revents " << p.revents << " read " << n << " errno " << err;
  EXPECT_LE(n, 0) << "the hung-up command got a reply";
  EXPECT_TRUE(sim.hungUp());
  ASSERT_EQ(sim.commands().size(), 2u);
  EXPECT_EQ(sim.exchanges()[1].reply, "");
}

TEST(AdapterSimFaults, GarbageIsNeverAWellFormedReplyAndRepeatsPerSeed) {
  const auto burstsFor = [](uint32_t seed) {
    AdapterSim sim(ChipKind::AT89S52);
    sim.garbageAfter(1, seed);
    EXPECT_TRUE(sim.start());
    Port port(sim.slavePath());
    EXPECT_EQ(port.exchange("p"), "1\r");
    std::vector<std::string> bursts;
    for (std::size_t i = 0; i < 40; ++i) {
      port.send("g");
      EXPECT_TRUE(sim.waitForCommands(i + 2, 1000));
      const std::string recorded = sim.exchanges().back().reply;
      std::string wire;
      while (wire.size() < recorded.size() && port.readByte(wire, 1000)) {
      }
      EXPECT_EQ(wire, recorded);
      bursts.push_back(wire);
    }
    EXPECT_EQ(port.drain(20), "");
    return bursts;
  };
  const std::vector<std::string> bursts = burstsFor(7);
  bool longRun = false;
  for (const std::string& b : bursts) {
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.find_first_of("\r\n"), std::string::npos) << "burst with a line end: " << b;
    const std::size_t digits = b.find_first_not_of("0123456789");
    EXPECT_TRUE(digits == 0 || digits > 49) << "burst starts like a reply: " << b;
    longRun |= digits > 49 && digits != std::string::npos;
  }
  EXPECT_TRUE(longRun) << "no burst overflows a reply buffer";
  EXPECT_EQ(burstsFor(7), bursts);
  EXPECT_NE(burstsFor(8), bursts);
}

TEST(AdapterSimFaults, StrayLineFeedFollowsOneReplyOnly) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  sim.strayByteAfter(1);
  port.send("p");
  EXPECT_EQ(port.drain(), "1\r");
  port.send("p");
  EXPECT_EQ(port.drain(), "1\r\n");
  port.send("p");
  EXPECT_EQ(port.drain(), "1\r");
}

// --- pacing ---

TEST(AdapterSimPacing, NoByteArrivesBeforeTheWireCouldCarryIt) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setPaced(true);
  sim.setFlash(std::vector<uint8_t>(8192, 0x00));
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());

  // "b" answers "8198\r": one byte out, five back, each a byte time after the last.
  const auto sentAt = Clock::now();
  port.send("b");
  std::string reply;
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(port.readByte(reply, 1000));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
    EXPECT_GE(ms, (1 + k) * kByteMs - kPtySlackMs) << "reply byte " << k;
  }
  EXPECT_EQ(reply, "8198\r");

  // Twenty verify reads: "g" and "0\r" each, three bytes on the wire per exchange.
  port.exchange("w");
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(port.exchange("g"), "0\r");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(ms, 20 * (3 * kByteMs - kPtySlackMs));
}

TEST(AdapterSimPacing, BytesSentTogetherArriveOneByteTimeApart) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setPaced(true);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  const auto sentAt = Clock::now();
  port.send(cmd(0x28010000));  // eleven bytes in one write
  EXPECT_EQ(port.reply(), "82\r");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
  EXPECT_GE(ms, (11 + 3) * kByteMs - kPtySlackMs);
}

// --- recording ---

TEST(AdapterSimRecording, KeepsBytesCommandsRepliesAndStrays) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  // A stray 'x', a "d" broken off by 'q', and a "c" broken off by the 'p' that follows it.
  port.send("xpc12c");
  port.send("d3q");
  port.send("c4pg");
  ASSERT_TRUE(sim.waitForCommands(4, 1000));
  port.drain();

  EXPECT_EQ(sim.received(), "xpc12cd3qc4pg");
  EXPECT_EQ(sim.ignored(), "xd3qc4");
  const std::vector<std::string> expected = {"p", "c12c", "p", "g"};
  EXPECT_EQ(sim.commands(), expected);
  const std::vector<zelmsim::Exchange> ex = sim.exchanges();
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0].reply, "1\r");
  EXPECT_EQ(ex[1].reply, "0\r");
  EXPECT_EQ(ex[3].reply, "255\r");
  EXPECT_EQ(sim.sent(), "1\r0\r1\r255\r");

  EXPECT_FALSE(sim.waitForCommands(5, 50));
  sim.clearRecording();
  EXPECT_TRUE(sim.commands().empty());
  EXPECT_EQ(sim.received(), "");
  EXPECT_EQ(port.exchange("r"), "0\r");
  EXPECT_TRUE(sim.waitForCommands(1, 0));
}

TEST(AdapterSimRecording, WaitsForCommandsFromAnotherThread) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  Port port(sim.slavePath());
  std::thread writer([&port] {
    for (int i = 0; i < 50; ++i) {
      port.send("g");
      port.reply();
    }
  });
  EXPECT_TRUE(sim.waitForCommands(50, 5000));
  writer.join();
  EXPECT_EQ(sim.commands().size(), 50u);
}

// --- lifecycle ---

TEST(AdapterSimLifecycle, ProgramMayCloseAndReopenThePort) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  EXPECT_EQ("/dev/" + sim.portName(), sim.slavePath());
  // Bytes from the master before anyone opened the slave are not lost to EIO.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    Port first(sim.slavePath());
    EXPECT_EQ(first.exchange("p"), "1\r");
  }
  Port second(sim.slavePath());
  EXPECT_EQ(second.exchange("p"), "1\r");
  EXPECT_FALSE(sim.hungUp());
}

TEST(AdapterSimLifecycle, StopHangsUpAndLeavesNoDescriptorBehind) {
  const int before = openDescriptorCount();
  for (int i = 0; i < 200; ++i) {
    AdapterSim sim(ChipKind::AT89S51);
    ASSERT_TRUE(sim.start());
    if (i % 20 == 0) {
      Port port(sim.slavePath());
      EXPECT_EQ(port.exchange("p"), "1\r");
      sim.stop();
      EXPECT_TRUE(sim.hungUp());
      pollfd p{port.fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 1000), 1);
    }
    if (i % 50 == 1) {
      sim.hangUpAfter(0);
      Port port(sim.slavePath());
      port.send("p");
      port.drain(50);
    }
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(AdapterSimLifecycle, StartsAgainAfterStop) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setFlash({0x42});
  ASSERT_TRUE(sim.start());
  sim.stop();
  ASSERT_TRUE(sim.start());
  EXPECT_FALSE(sim.hungUp());
  Port port(sim.slavePath());
  port.exchange("w");
  EXPECT_EQ(port.exchange("g"), "66\r");
}

// --- the zelm-adapter-sim program ---

// The program started with its options; its first line of output is the port.
class StartedSimProgram : public SimProgram {
 public:
  explicit StartedSimProgram(const std::vector<std::string>& args) { start(args); }
  bool found() const { return access(defaultProgram().c_str(), X_OK) == 0; }
};

TEST(AdapterSimProgram, PrintsItsPortAndServesTheChipItWasGiven) {
  ScopedWorkDir dir;
  writeBytes(dir.file("image.bin"), {0x02, 0x00, 0x0B});
  StartedSimProgram program(
      {"--chip", "89S8253", "--load", dir.file("image.bin"), "--lock", "1", "--terminator", "lf"});
  if (!program.found()) GTEST_SKIP() << "zelm-adapter-sim is not built";

  const std::size_t space = program.firstLine().find(' ');
  ASSERT_NE(space, std::string::npos) << program.firstLine();
  const std::string name = program.firstLine().substr(0, space);
  EXPECT_EQ(program.firstLine(), name + " /dev/" + name + "\n");
  EXPECT_EQ(name.compare(0, 4, "pts/"), 0) << name;

  Port port("/dev/" + name);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port.exchange("p"), "2\n");
  EXPECT_EQ(port.exchange("b"), "9\n");
  EXPECT_EQ(port.exchange("g"), "2\n");
  // LB1 programmed, LB2 and LB3 not: a 1 for each left unprogrammed.
  EXPECT_EQ(port.exchange(cmd(0x24000000)), "6\n");
  EXPECT_EQ(program.stop(), 0);
}

TEST(AdapterSimProgram, LoadsIntelHexIntoTheFlash) {
  ScopedWorkDir dir;
  writeFile(dir.file("blink.HEX"), ":0300000002000BF0\n:00000001FF\n");
  StartedSimProgram program({"--load", dir.file("blink.HEX")});
  if (!program.found()) GTEST_SKIP() << "zelm-adapter-sim is not built";
  ASSERT_NE(program.firstLine().find(' '), std::string::npos);

  Port port("/dev/" + program.firstLine().substr(0, program.firstLine().find(' ')));
  EXPECT_EQ(port.exchange("p"), "1\r");
  EXPECT_EQ(port.exchange("b"), "9\r");
  EXPECT_EQ(port.exchange("g"), "2\r");
  EXPECT_EQ(port.exchange("g"), "0\r");
  EXPECT_EQ(port.exchange("g"), "11\r");
  EXPECT_EQ(program.stop(), 0);
}

// A name is bytes: one that is not UTF-8 (Latin-1 "\xE9") loads as any other.
TEST(AdapterSimProgram, LoadsANameThatIsNotUtf8) {
  ScopedWorkDir dir;
  const std::string name = dir.file("caf\xE9.bin");
  writeBytes(name, {0x02, 0x00, 0x0B});
  StartedSimProgram program({"--load", name});
  if (!program.found()) GTEST_SKIP() << "zelm-adapter-sim is not built";
  ASSERT_NE(program.firstLine().find(' '), std::string::npos) << "it did not start";
  Port port("/dev/" + program.firstLine().substr(0, program.firstLine().find(' ')));
  EXPECT_EQ(port.exchange("p"), "1\r");
  EXPECT_EQ(port.exchange("b"), "9\r");
  EXPECT_EQ(port.exchange("g"), "2\r");
  EXPECT_EQ(program.stop(), 0);
}

TEST(AdapterSimProgram, RefusesABrokenHexFile) {
  ScopedWorkDir dir;
  writeFile(dir.file("bad.hex"), ":0300000002000BF1\n:00000001FF\n");  // checksum off by one
  StartedSimProgram program({"--load", dir.file("bad.hex")});
  if (!program.found()) GTEST_SKIP() << "zelm-adapter-sim is not built";
  EXPECT_EQ(program.firstLine(), "");
  EXPECT_EQ(program.stop(), 1);
}

}  // namespace
