// SPDX-License-Identifier: GPL-3.0-or-later
// Chip instructions against the simulated adapter: the exact commands on the
// wire, what lands in the chip record, and that a failure stops an operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dravik.h"
#include "JobResult.h"
#include "SimLink.h"
#include "WxStrings.h"

namespace {

using zelmsim::ChipKind;

std::string joined(const std::vector<std::string>& commands) {
  std::string wire;
  for (const std::string& c : commands) wire += c;
  return wire;
}

// A record holding something else, so a test sees every field that is written.
Dravik staleRecord() {
  Dravik chip;
  chip.type = 0x99;
  chip.manufactureCode = 0x99;
  chip.chipNameCode = 0x99;
  chip.lockbits = 0x05;
  return chip;
}

struct DetectCase {
  ChipKind kind;
  unsigned long scheme;
  std::vector<std::string> wire;
  unsigned char manufactureCode;
  unsigned char chipNameCode;
  const char* maker;
  const char* name;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << zelmsim::chipKindName(c.kind); }

class ChipDetect : public testing::TestWithParam<DetectCase> {};

TEST_P(ChipDetect, SignatureSchemeDecidesTheWordsAndTheRecord) {
  const DetectCase& c = GetParam();
  SimLink link(c.kind);
  ASSERT_TRUE(link.ready());
  const std::size_t logged = logMessages().size();
  Dravik chip = staleRecord();

  const LinkResult r = link.engine.detectDravik(&chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, c.scheme);
  EXPECT_EQ(link.sim.received(), joined(c.wire));
  EXPECT_EQ(link.sim.commands(), c.wire);

  EXPECT_EQ(chip.type, c.scheme);
  EXPECT_EQ(chip.manufactureCode, c.manufactureCode);
  EXPECT_EQ(chip.chipNameCode, c.chipNameCode);
  EXPECT_EQ(chip.lockbits, 0x05) << "detection leaves the lock bits alone";

  // Detection opens the port again, then logs what it found; no "r" at its end.
  const std::string fd = std::to_string(link.engine.getSerialDescripter());
  EXPECT_EQ(
      logMessagesAfter(logged),
      (std::vector<std::string>{"********** DetectDravik ****************",
                                "Opening port " + link.sim.slavePath(), "Port Opend. fd:  " + fd,
                                "Low-latency mode not offered by " + link.sim.slavePath() +
                                    ": Inappropriate ioctl for device",
                                "prog_enable: " + std::to_string(c.scheme),
                                std::string("Chip Manufactured: ") + c.maker,
                                std::string("Chip Name: ") + c.name}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChipDetect,
    testing::Values(DetectCase{ChipKind::AT89S51,
                               1,
                               {"p", "c671088640c", "c671154176c"},
                               0x1E,
                               0x51,
                               "Atmel",
                               "89S51"},
                    DetectCase{ChipKind::AT89S52,
                               1,
                               {"p", "c671088640c", "c671154176c"},
                               0x1E,
                               0x52,
                               "Atmel",
                               "89S52"},
                    DetectCase{ChipKind::AT89S8253,
                               2,
                               {"p", "c671100928c", "c671101184c"},
                               0x1E,
                               0x73,
                               "Atmel",
                               "89S8253"},
                    // "p" answered 0: no instruction goes out, both codes are 0.
                    DetectCase{ChipKind::None, 0, {"p"}, 0, 0, "Unknown", "Unknown"}),
    [](const testing::TestParamInfo<DetectCase>& info) {
      return std::string(zelmsim::chipKindName(info.param.kind));
    });

TEST(ChipDetectReply, OnlyTheLowEightBitsOfASignatureCount) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('c', "286\r");
  Dravik chip;
  ASSERT_TRUE(link.engine.detectDravik(&chip));
  EXPECT_EQ(chip.manufactureCode, 0x1E);
  EXPECT_EQ(chip.chipNameCode, 0x52);
}

TEST(ChipDetectReply, SchemeOtherThanOneOrTwoSendsNoInstruction) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('p', "10\r");
  Dravik chip = staleRecord();
  const std::size_t logged = logMessages().size();
  ASSERT_TRUE(link.engine.detectDravik(&chip));
  EXPECT_EQ(link.sim.received(), "p");
  EXPECT_EQ(chip.type, 10);
  EXPECT_EQ(chip.manufactureCode, 0);
  EXPECT_EQ(chip.chipNameCode, 0);
  // Lower-case hexadecimal, no prefix.
  const std::vector<std::string> log = logMessagesAfter(logged);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[4], "prog_enable: a");
}

struct LockReadCase {
  int chipNameCode;
  const char* reply;
  unsigned char lockbits;
};

void PrintTo(const LockReadCase& c, std::ostream* os) {
  *os << "chip 0x" << std::hex << c.chipNameCode << " reply " << c.reply;
}

class ChipLockRead : public testing::TestWithParam<LockReadCase> {};

TEST_P(ChipLockRead, DecodesTheAnswerByChip) {
  const LockReadCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.queueReply('c', std::string(c.reply) + "\r");
  Dravik chip = staleRecord();
  chip.chipNameCode = static_cast<unsigned char>(c.chipNameCode);

  const LinkResult r = link.engine.readLockBits(&chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(chip.lockbits, c.lockbits);
  EXPECT_EQ(link.sim.commands(), (std::vector<std::string>{"p", "c603979776c", "r"}));
  EXPECT_EQ(link.sim.received(), "pc603979776cr");
  EXPECT_EQ(logMessages().back(), "Closing Parallel Port and making RESET LOW ");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ChipLockRead,
    testing::Values(
        // 89S51/52: bits 2 to 4, a set bit is programmed.
        LockReadCase{Dravik::DRAVIK_89S52, "28", 7}, LockReadCase{Dravik::DRAVIK_89S52, "4", 1},
        LockReadCase{Dravik::DRAVIK_89S51, "12", 3}, LockReadCase{Dravik::DRAVIK_89S51, "0", 0},
        LockReadCase{Dravik::DRAVIK_89S52, "1020", 0xFF},
        // 89S8253: bits 0 to 2 as they come, a cleared bit is programmed.
        LockReadCase{Dravik::DRAVIK_89S8253, "7", 7}, LockReadCase{Dravik::DRAVIK_89S8253, "6", 6},
        LockReadCase{Dravik::DRAVIK_89S8253, "263", 7},
        // Any other chip: the record keeps what it had.
        LockReadCase{0x00, "28", 0x05}, LockReadCase{0x99, "28", 0x05}));

struct LockWriteCase {
  int chipNameCode;
  int mode;
  const char* instruction;
};

void PrintTo(const LockWriteCase& c, std::ostream* os) {
  *os << "chip 0x" << std::hex << c.chipNameCode << std::dec << " mode " << c.mode;
}

class ChipLockWrite : public testing::TestWithParam<LockWriteCase> {};

TEST_P(ChipLockWrite, SendsTheWordOfTheLockTable) {
  const LockWriteCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  Dravik chip = staleRecord();
  chip.chipNameCode = static_cast<unsigned char>(c.chipNameCode);

  const LinkResult r = link.engine.writeLockBits(c.mode, &chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(link.sim.commands(), (std::vector<std::string>{"p", c.instruction, "r"}));
  EXPECT_EQ(link.sim.received(), std::string("p") + c.instruction + "r");
}

// 0xACE00000 = 2900361216; each step of the mode bits (bit 16) adds 65536.
INSTANTIATE_TEST_SUITE_P(Modes, ChipLockWrite,
                         testing::Values(LockWriteCase{Dravik::DRAVIK_89S51, 2, "c2900426752c"},
                                         LockWriteCase{Dravik::DRAVIK_89S51, 3, "c2900492288c"},
                                         LockWriteCase{Dravik::DRAVIK_89S52, 4, "c2900557824c"},
                                         LockWriteCase{Dravik::DRAVIK_89S52, 1, "c2900361216c"},
                                         LockWriteCase{Dravik::DRAVIK_89S8253, 2, "c2900754432c"},
                                         LockWriteCase{Dravik::DRAVIK_89S8253, 3, "c2900623360c"},
                                         LockWriteCase{Dravik::DRAVIK_89S8253, 4, "c2900361216c"},
                                         LockWriteCase{Dravik::DRAVIK_89S8253, 5, "c2900819968c"},
                                         LockWriteCase{0x00, 3, "c2900361216c"},
                                         LockWriteCase{0x99, 2, "c2900361216c"}));

class ChipLockRoundTrip : public testing::TestWithParam<std::tuple<ChipKind, int>> {};

TEST_P(ChipLockRoundTrip, ModeWrittenIsTheModeReadBack) {
  const ChipKind kind = std::get<0>(GetParam());
  const int mode = std::get<1>(GetParam());
  SimLink link(kind);
  ASSERT_TRUE(link.ready());
  Dravik chip;
  ASSERT_TRUE(link.engine.detectDravik(&chip));
  ASSERT_TRUE(link.engine.readLockBits(&chip));
  EXPECT_EQ(utf8(chip.getLockMode()), "Mode 1, no lock protection");

  ASSERT_TRUE(link.engine.writeLockBits(mode, &chip));
  ASSERT_TRUE(link.engine.readLockBits(&chip));
  EXPECT_EQ(utf8(chip.getLockMode()), "Mode " + std::to_string(mode));
  // Mode 2 programs lock bit 1, mode 3 adds lock bit 2, mode 4 lock bit 3.
  const unsigned char programmed[] = {0, 0, 1, 3, 7};
  EXPECT_EQ(link.sim.programmedLockBits(), programmed[mode]);
}

INSTANTIATE_TEST_SUITE_P(KindsAndModes, ChipLockRoundTrip,
                         testing::Combine(testing::Values(ChipKind::AT89S51, ChipKind::AT89S52,
                                                          ChipKind::AT89S8253),
                                          testing::Values(2, 3, 4)),
                         [](const testing::TestParamInfo<std::tuple<ChipKind, int>>& info) {
                           return std::string(zelmsim::chipKindName(std::get<0>(info.param))) +
                                  "_Mode" + std::to_string(std::get<1>(info.param));
                         });

TEST(ChipErase, EnablesErasesAndResets) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  link.sim.setFlash({0x00, 0x12, 0x34, 0x56}, 100);
  link.sim.setProgrammedLockBits(7);

  const LinkResult r = link.engine.chip_erase();
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(link.sim.received(), "per");
  EXPECT_EQ(link.sim.flash(), std::vector<uint8_t>(zelmsim::flashSizeOf(ChipKind::AT89S52), 0xFF));
  EXPECT_EQ(link.sim.programmedLockBits(), 0);
  EXPECT_EQ(logMessages().back(), "Closing Parallel Port and making RESET LOW ");
}

struct ByteCase {
  unsigned long data;
  unsigned long address;
  const char* wire;
};

class ChipWriteFlash : public testing::TestWithParam<ByteCase> {};

// No address goes out: the adapter places the bytes of one run itself.
TEST_P(ChipWriteFlash, SendsTheByteAlone) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  const LinkResult r = link.engine.writeflash(GetParam().data, GetParam().address);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(link.sim.received(), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ChipWriteFlash,
                         testing::Values(ByteCase{0, 0, "d0d"}, ByteCase{0, 4660, "d0d"},
                                         ByteCase{255, 8191, "d255d"}, ByteCase{18, 1, "d18d"}));

struct StopCase {
  const char* name;
  std::function<void(zelmsim::AdapterSim&)> fault;
  std::function<LinkResult(ZelmProgrammer&, Dravik&)> operation;
  std::vector<std::string> sent;  // the commands up to and including the failed one
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ChipStopsAtFailure : public testing::TestWithParam<StopCase> {};

TEST_P(ChipStopsAtFailure, NothingMoreIsSentAndTheFailureComesBack) {
  const StopCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  Dravik chip = staleRecord();
  chip.chipNameCode = static_cast<unsigned char>(Dravik::DRAVIK_89S52);
  c.fault(link.sim);

  const LinkResult r = c.operation(link.engine, chip);
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(r.failure.empty());
  EXPECT_EQ(logMessages().back(), utf8(r.failure));
  EXPECT_FALSE(link.sim.waitForCommands(c.sent.size() + 1, 200));
  EXPECT_EQ(link.sim.commands(), c.sent);
  EXPECT_EQ(chip.lockbits, 0x05);
}

const auto muteAfterOne = [](zelmsim::AdapterSim& sim) { sim.muteAfter(1); };

INSTANTIATE_TEST_SUITE_P(
    Operations, ChipStopsAtFailure,
    testing::Values(
        StopCase{"Detect",
                 muteAfterOne,
                 [](ZelmProgrammer& e, Dravik& chip) { return e.detectDravik(&chip); },
                 {"p", "c671088640c"}},
        StopCase{"ReadLockBits",
                 muteAfterOne,
                 [](ZelmProgrammer& e, Dravik& chip) { return e.readLockBits(&chip); },
                 {"p", "c603979776c"}},
        StopCase{"WriteLockBits",
                 muteAfterOne,
                 [](ZelmProgrammer& e, Dravik& chip) { return e.writeLockBits(3, &chip); },
                 {"p", "c2900492288c"}},
        // A mute would cost the erase's long wait; a reply too long fails at once.
        StopCase{"Erase",
                 [](zelmsim::AdapterSim& sim) { sim.queueReply('e', std::string(60, '7')); },
                 [](ZelmProgrammer& e, Dravik&) { return e.chip_erase(); },
                 {"p", "e"}},
        StopCase{"EraseEnable",
                 [](zelmsim::AdapterSim& sim) { sim.muteAfter(0); },
                 [](ZelmProgrammer& e, Dravik&) { return e.chip_erase(); },
                 {"p"}}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
