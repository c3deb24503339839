// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dravik.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

std::atomic<bool> Dravik::printDiagnostics{true};

namespace {

// The getters' lines on standard output, unless a front end needs it for itself.
__attribute__((format(printf, 1, 2))) void diagnostic(const char* format, ...) {
  if (!Dravik::printDiagnostics.load()) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace

int Dravik::DRAVIK_89S51 = 0x51;
int Dravik::DRAVIK_89S52 = 0x52;
int Dravik::DRAVIK_89S8253 = 0x73;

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
  if (DRAVIK_89S51 != 0x51) DRAVIK_89S51 = 0x51;
  if (DRAVIK_89S52 != 0x52) DRAVIK_89S52 = 0x52;
  if (DRAVIK_89S8253 != 0x73) DRAVIK_89S8253 = 0x73;
}

wxString Dravik::getName() {
  if (chipNameCode == DRAVIK_89S52) {
    diagnostic("Chip name: 89S52\n");
    return "89S52";
  }
  if (chipNameCode == DRAVIK_89S8253) {
    diagnostic("Chip name: 89S8253\n");
    return "89S8253";
  }
  if (chipNameCode == DRAVIK_89S51) {
    diagnostic("Chip name: 89S51\n");
    return "89S51";
  }
  return "Unknown";
}

wxString Dravik::getManufactured() {
  if (manufactureCode == 0x1E) {
    diagnostic("Manufactured by Atmel\n");
    return "Atmel";
  }
  diagnostic("Manufactured: 0x%x\n", manufactureCode);
  return "Unknown";
}

wxString Dravik::getLockMode() { return lockModeText(lockModeNumber()); }

int Dravik::lockModeNumber() const {
  const int b1 = getBit(lockbits, 0);
  const int b2 = getBit(lockbits, 1);
  const int b3 = getBit(lockbits, 2);
  const int pattern = (b3 << 2) | (b2 << 1) | b1;

  // The AT89S51/52 read a programmed lock bit as 1, the AT89S8253 as 0.
  if (chipNameCode == DRAVIK_89S51 || chipNameCode == DRAVIK_89S52) {
    switch (pattern) {
      case 0:
        return 1;
      case 1:
        return 2;
      case 3:
        return 3;
      case 7:
        return 4;
      default:
        return 0;
    }
  }
  if (chipNameCode == DRAVIK_89S8253) {
    switch (pattern) {
      case 7:
        return 1;
      case 6:
        return 2;
      case 4:
        return 3;
      case 0:
        return 4;
      default:
        return 0;
    }
  }
  return 0;
}

wxString Dravik::lockModeText(int mode) {
  switch (mode) {
    case 1:
      return "Mode 1, no lock protection";
    case 2:
    case 3:
    case 4:
      return wxString::Format("Mode %d", mode);
    default:
      return "Unknown";
  }
}

unsigned Dravik::flashSize() const {
  if (chipNameCode == DRAVIK_89S51) return 4096;
  if (chipNameCode == DRAVIK_89S52) return 8192;
  if (chipNameCode == DRAVIK_89S8253) return 12288;
  return 0;
}
