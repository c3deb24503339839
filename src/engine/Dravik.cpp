// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dravik.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "ChipTable.h"

namespace {

// The getters' lines on standard output, unless a front end needs it for itself.
__attribute__((format(printf, 2, 3))) void diagnostic(bool print, const char* format, ...) {
  if (!print) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// The chip codes by their given names, from the table's rows.
constexpr int kCode89S51 = chipNamed("89S51")->deviceCode;
constexpr int kCode89S52 = chipNamed("89S52")->deviceCode;
constexpr int kCode89S8253 = chipNamed("89S8253")->deviceCode;

const char* const kLockModeTexts[] = {"Mode 1, no lock protection", "Mode 2", "Mode 3", "Mode 4"};

}  // namespace

int Dravik::DRAVIK_89S51 = kCode89S51;
int Dravik::DRAVIK_89S52 = kCode89S52;
int Dravik::DRAVIK_89S8253 = kCode89S8253;

// A position outside the int has no bit set; shifting by it would be undefined.
int getBit(int number, int position) {
  if (position < 0 || position >= std::numeric_limits<unsigned>::digits) return 0;
  return (static_cast<unsigned>(number) >> position) & 1u;
}

Dravik::Dravik() { Init(); }

void Dravik::Init() {
  manufactureCode = 0;
  chipNameCode = 0;
  nameCode = 0;
  clockType = 0;
  type = 0;
  lockbits = 0;
  // Written only when changed: the records of several boards are set up on
  // their own threads, and a store of the same value is still a data race.
  if (DRAVIK_89S51 != kCode89S51) DRAVIK_89S51 = kCode89S51;
  if (DRAVIK_89S52 != kCode89S52) DRAVIK_89S52 = kCode89S52;
  if (DRAVIK_89S8253 != kCode89S8253) DRAVIK_89S8253 = kCode89S8253;
}

wxString Dravik::getName() {
  const ChipRow* row = chipByDeviceCode(chipNameCode);
  if (!row) return "Unknown";
  diagnostic(printDiagnostics, "Chip name: %s\n", row->name);
  return row->name;
}

wxString Dravik::getManufactured() {
  const char* maker = makerOfCode(manufactureCode);
  if (maker) {
    diagnostic(printDiagnostics, "Manufactured by %s\n", maker);
    return maker;
  }
  diagnostic(printDiagnostics, "Manufactured: 0x%x\n", manufactureCode);
  return "Unknown";
}

wxString Dravik::getLockMode() { return lockModeText(lockModeNumber()); }

int Dravik::lockModeNumber() const {
  const int b1 = getBit(lockbits, 0);
  const int b2 = getBit(lockbits, 1);
  const int b3 = getBit(lockbits, 2);
  const int pattern = (b3 << 2) | (b2 << 1) | b1;

  // Whether a programmed lock bit reads as 1 or 0 is the chip's: its row says.
  const ChipRow* row = chipByDeviceCode(chipNameCode);
  if (!row) return 0;
  for (int mode = 0; mode < 4; ++mode)
    if (row->lockModeBits[mode] == pattern) return mode + 1;
  return 0;
}

wxString Dravik::lockModeText(int mode) {
  if (mode < 1 || mode > 4) return "Unknown";
  return kLockModeTexts[mode - 1];
}

unsigned Dravik::flashSize() const {
  const ChipRow* row = chipByDeviceCode(chipNameCode);
  return row ? row->flashSize : 0;
}
