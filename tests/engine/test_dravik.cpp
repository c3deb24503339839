// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Dravik.h"

namespace {

// A chip code and lock bits, and the three texts the window shows for them.
struct ChipCase {
  // The three codes are the input, the three texts after them what the getters must return for it.
  unsigned char manufactureCode;
  unsigned char chipNameCode;
  unsigned char lockbits;
  const char* name;
  const char* manufactured;
  const char* lockMode;
};

// GoogleTest calls this to describe a failing row. The codes go through int because an unsigned
// char would be streamed as a character, not as a hex number.
void PrintTo(const ChipCase& c, std::ostream* os) {
  *os << "maker 0x" << std::hex << int(c.manufactureCode) << " chip 0x" << int(c.chipNameCode)
      << " lockbits 0x" << int(c.lockbits);
}

// Both lock encodings in full: the 89S51/52 read a programmed bit as 1, the
// 89S8253 as 0, so the same bits mean opposite modes on the two families.
const ChipCase kChipCases[] = {
    // A record fresh from Init.
    {0x00, 0x00, 0x00, "Unknown", "Unknown", "Unknown"},

    {0x1E, 0x51, 0x00, "89S51", "Atmel", "Mode 1, no lock protection"},
    {0x1E, 0x51, 0x01, "89S51", "Atmel", "Mode 2"},
    {0x1E, 0x51, 0x02, "89S51", "Atmel", "Unknown"},
    {0x1E, 0x51, 0x03, "89S51", "Atmel", "Mode 3"},
    {0x1E, 0x51, 0x04, "89S51", "Atmel", "Unknown"},
    {0x1E, 0x51, 0x05, "89S51", "Atmel", "Unknown"},
    {0x1E, 0x51, 0x06, "89S51", "Atmel", "Unknown"},
    {0x1E, 0x51, 0x07, "89S51", "Atmel", "Mode 4"},

    {0x1E, 0x52, 0x00, "89S52", "Atmel", "Mode 1, no lock protection"},
    {0x1E, 0x52, 0x01, "89S52", "Atmel", "Mode 2"},
    {0x1E, 0x52, 0x02, "89S52", "Atmel", "Unknown"},
    {0x1E, 0x52, 0x03, "89S52", "Atmel", "Mode 3"},
    {0x1E, 0x52, 0x04, "89S52", "Atmel", "Unknown"},
    {0x1E, 0x52, 0x05, "89S52", "Atmel", "Unknown"},
    {0x1E, 0x52, 0x06, "89S52", "Atmel", "Unknown"},
    {0x1E, 0x52, 0x07, "89S52", "Atmel", "Mode 4"},
    // Bits 3 to 7 carry no meaning.
    {0x1E, 0x52, 0x0F, "89S52", "Atmel", "Mode 4"},
    {0x1E, 0x52, 0xF8, "89S52", "Atmel", "Mode 1, no lock protection"},
    {0x1E, 0x52, 0xF9, "89S52", "Atmel", "Mode 2"},

    {0x1E, 0x73, 0x07, "89S8253", "Atmel", "Mode 1, no lock protection"},
    {0x1E, 0x73, 0x06, "89S8253", "Atmel", "Mode 2"},
    {0x1E, 0x73, 0x05, "89S8253", "Atmel", "Unknown"},
    {0x1E, 0x73, 0x04, "89S8253", "Atmel", "Mode 3"},
    {0x1E, 0x73, 0x03, "89S8253", "Atmel", "Unknown"},
    {0x1E, 0x73, 0x02, "89S8253", "Atmel", "Unknown"},
    {0x1E, 0x73, 0x01, "89S8253", "Atmel", "Unknown"},
    {0x1E, 0x73, 0x00, "89S8253", "Atmel", "Mode 4"},
    {0x1E, 0x73, 0xFF, "89S8253", "Atmel", "Mode 1, no lock protection"},
    {0x1E, 0x73, 0x08, "89S8253", "Atmel", "Mode 4"},

    // A chip the record does not name has no lock mode, whatever its bits.
    {0x1E, 0x12, 0x00, "Unknown", "Atmel", "Unknown"},
    {0x1E, 0x12, 0x07, "Unknown", "Atmel", "Unknown"},
    {0x1E, 0x53, 0x00, "Unknown", "Atmel", "Unknown"},
    {0x1E, 0x72, 0x07, "Unknown", "Atmel", "Unknown"},
    // Another maker's signature with a known device code: the name still follows the code.
    {0x1F, 0x52, 0x01, "89S52", "Unknown", "Mode 2"},
    {0xFF, 0xFF, 0xFF, "Unknown", "Unknown", "Unknown"},
};

// Each row of kChipCases becomes a test of its own, so one wrong row does not hide the others.
class DravikTable : public testing::TestWithParam<ChipCase> {};

// The lock mode depends on the chip code as well as on the lock bits, so all three fields are set
// before any text is asked for. With chip 0x73 and lock bits 0x04 the low three bits are 100; a
// programmed bit reads 0 there, so LB1 and LB2 are programmed and the text is Mode 3. The same
// 0x04 on chip 0x51 means LB3 alone, which is no mode.
TEST_P(DravikTable, NamesMakerAndLockMode) {
  const ChipCase& c = GetParam();
  Dravik chip;
  chip.manufactureCode = c.manufactureCode;
  chip.chipNameCode = c.chipNameCode;
  chip.lockbits = c.lockbits;
  EXPECT_EQ(chip.getName(), c.name);
  EXPECT_EQ(chip.getManufactured(), c.manufactured);
  EXPECT_EQ(chip.getLockMode(), c.lockMode);
}

INSTANTIATE_TEST_SUITE_P(Dravik, DravikTable, testing::ValuesIn(kChipCases));

// What a call writes to standard output.
template <typename Call>
std::string stdoutOf(Call call) {
  // Text still waiting in stdio's buffer is pushed out first, so that it cannot be counted as
  // output of the call. GoogleTest allows one capture of stdout at a time, so calls to this helper
  // must not be nested.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

// Sets the two codes alone; the other fields keep the zeros the constructor gives them.
Dravik chipWith(unsigned char manufactureCode, unsigned char chipNameCode) {
  Dravik chip;
  chip.manufactureCode = manufactureCode;
  chip.chipNameCode = chipNameCode;
  return chip;
}

// An unknown chip code prints no line at all, although getName still returns the text Unknown for
// it.
TEST(DravikOutput, NameLinePerKnownChipAndNoneOtherwise) {
  struct {
    unsigned char code;
    const char* line;
  } const cases[] = {
      {0x51, "Chip name: 89S51\n"},
      {0x52, "Chip name: 89S52\n"},
      {0x73, "Chip name: 89S8253\n"},
      {0x00, ""},
      {0x12, ""},
  };
  for (const auto& c : cases) {
    Dravik chip = chipWith(0x1E, c.code);
    // The returned name is dropped here, since the table test above checks it; only the printed
    // line counts.
    EXPECT_EQ(stdoutOf([&] { chip.getName(); }), c.line)
        << "chip code 0x" << std::hex << int(c.code);
  }
}

// Unlike the name, the maker always gives a line. A code other than 0x1E is printed without
// padding, so 0 comes out as 0x0 and not 0x00.
TEST(DravikOutput, MakerLineNamesAtmelOrPrintsTheCodeInLowerCaseHex) {
  struct {
    unsigned char code;
    const char* line;
  } const cases[] = {
      {0x1E, "Manufactured by Atmel\n"},
      {0x00, "Manufactured: 0x0\n"},
      {0x1F, "Manufactured: 0x1f\n"},
      {0xAB, "Manufactured: 0xab\n"},
  };
  for (const auto& c : cases) {
    Dravik chip = chipWith(c.code, 0x52);
    EXPECT_EQ(stdoutOf([&] { chip.getManufactured(); }), c.line)
        << "maker 0x" << std::hex << int(c.code);
  }
}

// The window asks several times per detection; each call writes its line again.
TEST(DravikOutput, EveryCallWritesItsLineAgain) {
  Dravik chip = chipWith(0x1E, 0x73);
  // One capture spans all three calls, so the order of the lines is checked along with their
  // repetition.
  EXPECT_EQ(stdoutOf([&] {
              chip.getName();
              chip.getManufactured();
              chip.getName();
            }),
            "Chip name: 89S8253\nManufactured by Atmel\nChip name: 89S8253\n");
}

TEST(DravikOutput, LockModeWritesNothing) {
  Dravik chip = chipWith(0x1E, 0x52);
  // On the 89S52 the value 3 is LB1 and LB2, which is Mode 3. A chip and mode that are both known
  // show that the silence does not come from an unknown value.
  chip.lockbits = 3;
  EXPECT_EQ(stdoutOf([&] { chip.getLockMode(); }), "");
}

// Position 0 is the lowest bit: 6 is binary 110, so positions 0 to 3 give 0, 1, 1, 0.
TEST(DravikGetBit, EachPositionOfANumber) {
  EXPECT_EQ(getBit(6, 0), 0);
  EXPECT_EQ(getBit(6, 1), 1);
  EXPECT_EQ(getBit(6, 2), 1);
  EXPECT_EQ(getBit(6, 3), 0);
  EXPECT_EQ(getBit(0x80, 7), 1);
  EXPECT_EQ(getBit(0x80, 6), 0);
  // Position 8 is still inside the int; it gives 0 because 0xFF ends at bit 7.
  EXPECT_EQ(getBit(0xFF, 8), 0);
  EXPECT_EQ(getBit(1 << 30, 30), 1);
  // Position 31 is the sign bit. The result must be 1 and not -1, which a right shift of a
  // negative number gives when it is not masked.
  EXPECT_EQ(getBit(-1, 31), 1);
  // Positions outside the int hold no bit rather than shifting by too much.
  EXPECT_EQ(getBit(-1, 32), 0);
  EXPECT_EQ(getBit(1, 33), 0);
  // The number -1 has every bit set, so a missing range check would show: a processor that takes
  // the shift count modulo 32 turns 255 into 31 and would give 1.
  EXPECT_EQ(getBit(-1, 255), 0);
  EXPECT_EQ(getBit(-1, -1), 0);
  for (int position = 0; position < 8; ++position) {
    EXPECT_EQ(getBit(0xFF, position), 1) << "position " << position;
    EXPECT_EQ(getBit(0, position), 0) << "position " << position;
  }
}

TEST(DravikRecord, ConstructedZeroWithTheChipCodes) {
  const Dravik chip;
  EXPECT_EQ(chip.manufactureCode, 0);
  EXPECT_EQ(chip.chipNameCode, 0);
  EXPECT_EQ(chip.nameCode, 0);
  EXPECT_EQ(chip.clockType, 0);
  EXPECT_EQ(chip.type, 0);
  EXPECT_EQ(chip.lockbits, 0);
  EXPECT_EQ(Dravik::DRAVIK_89S51, 0x51);
  EXPECT_EQ(Dravik::DRAVIK_89S52, 0x52);
  EXPECT_EQ(Dravik::DRAVIK_89S8253, 0x73);
}

// The three chip codes are static variables shared by every Dravik object. This test overwrites
// them, and it is Init that puts them back for the tests that run after it in the same process.
TEST(DravikRecord, InitClearsEveryFieldAndRestoresTheChipCodes) {
  Dravik chip;
  chip.manufactureCode = 0x1E;
  chip.chipNameCode = 0x73;
  chip.nameCode = 3;
  chip.clockType = 4;
  chip.type = 2;
  chip.lockbits = 0xFF;
  Dravik::DRAVIK_89S51 = 1;
  Dravik::DRAVIK_89S52 = 2;
  Dravik::DRAVIK_89S8253 = 3;

  chip.Init();

  EXPECT_EQ(chip.manufactureCode, 0);
  EXPECT_EQ(chip.chipNameCode, 0);
  EXPECT_EQ(chip.nameCode, 0);
  EXPECT_EQ(chip.clockType, 0);
  EXPECT_EQ(chip.type, 0);
  EXPECT_EQ(chip.lockbits, 0);
  EXPECT_EQ(Dravik::DRAVIK_89S51, 0x51);
  EXPECT_EQ(Dravik::DRAVIK_89S52, 0x52);
  EXPECT_EQ(Dravik::DRAVIK_89S8253, 0x73);
  // The window enables its chip commands on a nonzero chip code; after Init they go dark.
  EXPECT_EQ(chip.getName(), "Unknown");
  // Lock bits of 0 would be Mode 1 on an 89S51 or 89S52; with the chip code cleared there is no
  // chip to read them for.
  EXPECT_EQ(chip.getLockMode(), "Unknown");
  EXPECT_EQ(chip.flashSize(), 0u);
}

// The sizes are 4, 8 and 12 KiB. A code without a chip gives 0, even 0x53, which lies right next
// to a known one.
TEST(DravikRecord, FlashSizeOfEachChip) {
  struct {
    unsigned char code;
    unsigned size;
  } const cases[] = {{0x51, 4096}, {0x52, 8192}, {0x73, 12288}, {0x00, 0}, {0x12, 0}, {0x53, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(chipWith(0x1E, c.code).flashSize(), c.size)
        << "chip code 0x" << std::hex << int(c.code);
  }
}

}  // namespace
