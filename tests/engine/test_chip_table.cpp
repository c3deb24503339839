// SPDX-License-Identifier: GPL-3.0-or-later
// The chip table: every row consistent in itself, shown as it stands by the
// chip record, and agreeing with the simulator's own facts, both side by side
// and through the real engine on a pseudo-terminal.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ChipTable.h"
#include "Dravik.h"
#include "SimLink.h"
#include "SimulatedLink.h"
#include "WxStrings.h"

namespace {

using zelmsim::ChipKind;

const char* const kModeTexts[] = {"Mode 1, no lock protection", "Mode 2", "Mode 3", "Mode 4"};

// What each lock mode programs on every chip of the family: mode 2 LB1,
// mode 3 LB1 and LB2, mode 4 all three (bit 0 is LB1).
const unsigned kProgrammedByMode[] = {0, 1, 3, 7};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string clocked(unsigned long word) { return "c" + std::to_string(word) + "c"; }

}  // namespace

void PrintTo(const ChipRow& row, std::ostream* os) { *os << row.name; }

TEST(ChipTable, NamesCodesAndSignaturesAreUniqueAndFindTheirRow) {
  ASSERT_GT(std::size(kChipTable), 0u);
  std::set<std::string> names;
  std::set<unsigned> devices;
  std::set<std::pair<unsigned, unsigned>> signatures;
  for (const ChipRow& row : kChipTable) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    ASSERT_FALSE(name.empty());
    // The words the front ends give a meaning of their own.
    for (const char* reserved : {"auto", "none", "unknown"}) EXPECT_NE(lower(name), reserved);
    EXPECT_TRUE(names.insert(lower(name)).second) << "name twice";
    // A device code of 0 means "no chip" to the window, which then keeps its commands dark.
    EXPECT_NE(row.deviceCode, 0);
    EXPECT_TRUE(devices.insert(row.deviceCode).second) << "device code twice";
    EXPECT_TRUE(signatures.insert({row.makerCode, row.deviceCode}).second);
    EXPECT_NE(std::string(row.maker), "Unknown");

    EXPECT_EQ(chipByDeviceCode(row.deviceCode), &row);
    EXPECT_EQ(chipBySignature(row.makerCode, row.deviceCode), &row);
    EXPECT_EQ(chipNamed(row.name), &row);
    EXPECT_EQ(chipByName(name), &row);
    EXPECT_EQ(chipByName(lower(name)), &row);
    EXPECT_EQ(chipByName("AT" + name), &row);
    EXPECT_EQ(chipByName("at" + lower(name)), &row);
    // One maker code, one maker's name, whichever row is asked.
    EXPECT_STREQ(makerOfCode(row.makerCode), row.maker);
  }
  EXPECT_EQ(chipByDeviceCode(0), nullptr);
  EXPECT_EQ(chipByName("auto"), nullptr);
  EXPECT_EQ(chipByName(""), nullptr);
  EXPECT_EQ(chipByName("AT"), nullptr);
}

TEST(ChipTable, SchemeFlashAndLockFactsOfEachRowFitTheChipFamily) {
  for (const ChipRow& row : kChipTable) {
    SCOPED_TRACE(row.name);
    const SignatureScheme* scheme = signatureScheme(row.scheme);
    ASSERT_NE(scheme, nullptr) << "scheme " << row.scheme << " has no signature words";
    EXPECT_EQ(scheme->number, row.scheme);
    // An 8051 addresses 64 KiB of code; the adapter writes the image from address 0.
    EXPECT_GT(row.flashSize, 0u);
    EXPECT_LE(row.flashSize, 0x10000u);
    // LB1 to LB3 must fit in the answer byte to Read_LOCK_BITS.
    EXPECT_LE(row.lockReadShift + 3, 8u);

    for (unsigned long word : row.lockWriteWords)
      EXPECT_EQ(word & ~kLockModeBits, kWriteLockBitsWord) << std::hex << "0x" << word;

    // Mode 1 is what a freshly erased chip reads; each mode programs the bits
    // of the one before it and more, and the four read back apart.
    const unsigned erased = row.lockModeBits[0];
    std::set<unsigned> seen;
    for (int mode = 0; mode < 4; ++mode) {
      const unsigned bits = row.lockModeBits[mode];
      EXPECT_LE(bits, 7u) << "mode " << mode + 1;
      EXPECT_TRUE(seen.insert(bits).second) << "mode " << mode + 1 << " reads like another";
      EXPECT_EQ(bits ^ erased, kProgrammedByMode[mode]) << "mode " << mode + 1;
    }
  }
  for (const SignatureScheme& scheme : kSignatureSchemes) {
    EXPECT_NE(scheme.number, 0u) << "0 is the adapter's answer with no chip";
    EXPECT_EQ(scheme.readMaker >> 24, 0x28u);
    EXPECT_EQ(scheme.readDevice >> 24, 0x28u);
    EXPECT_NE(scheme.readMaker, scheme.readDevice);
  }
}

TEST(ChipTable, GivenChipCodesAreTheRowsOfTheirNames) {
  Dravik chip;
  EXPECT_EQ(Dravik::DRAVIK_89S51, 0x51);
  EXPECT_EQ(Dravik::DRAVIK_89S52, 0x52);
  EXPECT_EQ(Dravik::DRAVIK_89S8253, 0x73);
  EXPECT_EQ(Dravik::DRAVIK_89S51, chipNamed("89S51")->deviceCode);
  EXPECT_EQ(Dravik::DRAVIK_89S52, chipNamed("89S52")->deviceCode);
  EXPECT_EQ(Dravik::DRAVIK_89S8253, chipNamed("89S8253")->deviceCode);
}

TEST(ChipTable, RecordShowsEachRowAsItStands) {
  for (const ChipRow& row : kChipTable) {
    SCOPED_TRACE(row.name);
    Dravik chip;
    chip.manufactureCode = row.makerCode;
    chip.chipNameCode = row.deviceCode;
    EXPECT_EQ(utf8(chip.getName()), row.name);
    EXPECT_EQ(utf8(chip.getManufactured()), row.maker);
    EXPECT_EQ(chip.flashSize(), row.flashSize);
    for (int mode = 0; mode < 4; ++mode) {
      chip.lockbits = row.lockModeBits[mode];
      EXPECT_EQ(utf8(chip.getLockMode()), kModeTexts[mode]);
      // Bits 3 to 7 carry no meaning.
      chip.lockbits = static_cast<unsigned char>(row.lockModeBits[mode] | 0xF8);
      EXPECT_EQ(utf8(chip.getLockMode()), kModeTexts[mode]);
    }
  }
}

TEST(ChipTable, SimulatorModelsExactlyTheTablesChipsWithTheSameFacts) {
  std::set<std::string> modelled;
  for (const zelmsim::SimulatedChip& sim : zelmsim::simulatedChips()) {
    SCOPED_TRACE(sim.name);
    modelled.insert(sim.name);
    const ChipRow* row = chipNamed(sim.name);
    ASSERT_NE(row, nullptr) << "the simulator models a chip the table lacks";
    EXPECT_EQ(sim.makerCode, row->makerCode);
    EXPECT_EQ(sim.deviceCode, row->deviceCode);
    EXPECT_EQ(sim.scheme, row->scheme);
    EXPECT_EQ(sim.flashSize, row->flashSize);
    EXPECT_STREQ(zelmsim::chipKindName(sim.kind), row->name);
    EXPECT_EQ(zelmsim::flashSizeOf(sim.kind), row->flashSize);
  }
  for (const ChipRow& row : kChipTable) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(modelled.count(row.name), 1u) << "the simulator does not model this chip";
    ChipKind kind = ChipKind::None;
    EXPECT_TRUE(zelmsim::parseChipKind(std::string("AT") + row.name, kind));
    EXPECT_STREQ(zelmsim::chipKindName(kind), row.name);
  }
}

// The engine reads the table; the simulated chip answers from its own facts.
// Each lock mode goes out as the row's word and must come back as that mode.
class ChipTableOnTheWire : public testing::TestWithParam<ChipRow> {};

TEST_P(ChipTableOnTheWire, DetectionAndEveryLockModeRoundTripThroughTheSimulatedChip) {
  const ChipRow& row = GetParam();
  ChipKind kind = ChipKind::None;
  ASSERT_TRUE(zelmsim::parseChipKind(row.name, kind));
  SimLink link(kind);
  ASSERT_TRUE(link.ready());
  EXPECT_EQ(link.sim.flash().size(), row.flashSize);

  Dravik chip;
  LinkResult r = link.engine.detectDravik(&chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  const SignatureScheme* scheme = signatureScheme(row.scheme);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(link.sim.commands(), (std::vector<std::string>{"p", clocked(scheme->readMaker),
                                                           clocked(scheme->readDevice)}));
  EXPECT_EQ(chip.type, row.scheme);
  EXPECT_EQ(chip.manufactureCode, row.makerCode);
  EXPECT_EQ(chip.chipNameCode, row.deviceCode);
  EXPECT_EQ(utf8(chip.getName()), row.name);
  EXPECT_EQ(utf8(chip.getManufactured()), row.maker);

  r = link.engine.readLockBits(&chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(chip.lockbits, row.lockModeBits[0]);
  EXPECT_EQ(utf8(chip.getLockMode()), kModeTexts[0]);

  for (int mode = 2; mode <= 4; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    link.sim.eraseFlash();
    const std::size_t before = link.sim.commands().size();
    r = link.engine.writeLockBits(mode, &chip);
    ASSERT_TRUE(r) << utf8(r.failure);
    const std::vector<std::string> all = link.sim.commands();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        (std::vector<std::string>{"p", clocked(row.lockWriteWords[mode - 2]), "r"}));
    EXPECT_EQ(link.sim.programmedLockBits(), kProgrammedByMode[mode - 1]);

    r = link.engine.readLockBits(&chip);
    ASSERT_TRUE(r) << utf8(r.failure);
    EXPECT_EQ(chip.lockbits, row.lockModeBits[mode - 1]);
    EXPECT_EQ(utf8(chip.getLockMode()), kModeTexts[mode - 1]);
  }

  // Any other mode programs nothing on an erased chip.
  link.sim.eraseFlash();
  r = link.engine.writeLockBits(1, &chip);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(link.sim.programmedLockBits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChipTableOnTheWire, testing::ValuesIn(kChipTable),
                         [](const testing::TestParamInfo<ChipRow>& info) {
                           return std::string("AT") + info.param.name;
                         });

// The replies to "p" that name a scheme are the table's, in the text an empty socket gets.
TEST(ChipTable, EmptySocketIsToldWhichRepliesAChipGives) {
  EXPECT_EQ(joinWords(schemeReplies(), ", ", " or "), "1 or 2");
  SimLink link(ChipKind::None);
  ASSERT_TRUE(link.ready());
  const LinkResult r = link.engine.chip_erase();
  EXPECT_FALSE(r);
  EXPECT_EQ(utf8(r.failure),
            "no chip answered \"p\" (the adapter replied 0; a chip answers 1 or 2)");
  EXPECT_EQ(link.sim.commands(), (std::vector<std::string>{"p", "r"}));
}

TEST(ChipTable, SimulatedPortErrorsListTheSimulatorsChips) {
  std::string error;
  EXPECT_EQ(zelmsim::openSimulatedLink("sim:89C2051", error), nullptr);
  EXPECT_EQ(error,
            "Unknown simulated chip \"89C2051\" (sim:89S51, sim:89S52, sim:89S8253, sim:none)");
  EXPECT_EQ(zelmsim::openSimulatedLink("/dev/ttyUSB0", error), nullptr);
  EXPECT_EQ(error, "/dev/ttyUSB0 is not a simulated port (sim:89S51, sim:89S52, sim:89S8253)");
}
