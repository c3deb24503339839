// SPDX-License-Identifier: GPL-3.0-or-later
// Chip instructions: programming enable, erase, byte write, signature and lock bits.
#include <cstdio>

#include "Dravik.h"
#include "JobResult.h"
#include "ReplyParser.h"
#include "ZelmProgrammer.h"

namespace {

const unsigned long Dravik_1_Read_Signature1_Bytes = 0x28000000;
const unsigned long Dravik_1_Read_Signature2_Bytes = 0x28010000;
const unsigned long Dravik_2_Read_Signature1_Bytes = 0x28003000;
const unsigned long Dravik_2_Read_Signature2_Bytes = 0x28003100;

}  // namespace

unsigned long Read_LOCK_BITS = 0x24000000;

LinkResult ZelmProgrammer::prog_enable(int /*tClockType*/) {
  // Answered or not, "p" may have reached the chip: "r" is due from now on.
  programmingMode = true;
  return sendSerialCommand("p", true);
}

LinkResult ZelmProgrammer::enableChip() {
  const LinkResult enabled = prog_enable(0);
  if (!enabled || enabled.value == 1 || enabled.value == 2) return enabled;
  // The adapter answers every command with or without a chip: only "p" tells.
  const wxString why = wxString::Format(
      "no chip answered \"p\" (the adapter replied %lu; a chip answers 1 or 2)", enabled.value);
  log(why, false);
  resetPort();
  LinkResult noChip = LinkResult::fail(why);
  noChip.noChip = true;
  return noChip;
}

LinkResult ZelmProgrammer::chip_erase() {
  beginOperation();
  LinkResult r = enableChip();
  if (!r) return r;
  r = sendSerialCommand("e", true, kEraseReplyTimeoutMs);
  if (!r) return r;
  return resetPort();
}

LinkResult ZelmProgrammer::writeflash(unsigned long data, unsigned long /*address*/) {
  // The adapter places the bytes of one run itself; no address goes out.
  char text[kCommandBufferSize];
  std::snprintf(text, sizeof text, "d%lud", data);
  return sendSerialCommand(text, true);
}

LinkResult ZelmProgrammer::detectDravik(Dravik* chip) {
  log("********** DetectDravik ****************", false);
  if (!reopenForDetection()) return LinkResult::fail(openFailure());
  beginOperation();

  const LinkResult scheme = prog_enable(1);
  if (!scheme) return scheme;
  const unsigned long s = scheme.value;
  log(wxString::Format("prog_enable: %lx", s), false);
  chip->type = static_cast<unsigned char>(s & 0xFF);

  unsigned long signature1 = 0, signature2 = 0;
  const bool known = s == 1 || s == 2;
  if (s == 1) {
    signature1 = Dravik_1_Read_Signature1_Bytes;
    signature2 = Dravik_1_Read_Signature2_Bytes;
  } else if (s == 2) {
    signature1 = Dravik_2_Read_Signature1_Bytes;
    signature2 = Dravik_2_Read_Signature2_Bytes;
  }

  chip->manufactureCode = 0;
  if (known) {
    const LinkResult maker = clock_command(signature1);
    if (!maker) return maker;
    chip->manufactureCode = static_cast<unsigned char>(maker.value & 0xFF);
  }
  log("Chip Manufactured: " + chip->getManufactured(), false);

  chip->chipNameCode = 0;
  if (known) {
    const LinkResult device = clock_command(signature2);
    if (!device) return device;
    chip->chipNameCode = static_cast<unsigned char>(device.value & 0xFF);
  }
  log("Chip Name: " + chip->getName(), false);
  // Detection sends no "r": its last reply is checked here.
  const LinkResult quiet = endOperation();
  if (!quiet) return quiet;
  return LinkResult::success(s);
}

LinkResult ZelmProgrammer::readLockBits(Dravik* chip) {
  if (!reopenForDetection()) return LinkResult::fail(openFailure());
  beginOperation();
  LinkResult r = prog_enable(0);
  if (!r) return r;
  r = clock_command(Read_LOCK_BITS);
  if (!r) return r;
  if (chip->chipNameCode == Dravik::DRAVIK_89S51 || chip->chipNameCode == Dravik::DRAVIK_89S52)
    chip->lockbits = static_cast<unsigned char>((r.value >> 2) & 0xFF);
  else if (chip->chipNameCode == Dravik::DRAVIK_89S8253)
    chip->lockbits = static_cast<unsigned char>(r.value & 0xFF);
  return resetPort();
}

unsigned long ZelmProgrammer::lockWriteWord(int mode, const Dravik& chip) {
  if (chip.chipNameCode == Dravik::DRAVIK_89S51 || chip.chipNameCode == Dravik::DRAVIK_89S52) {
    switch (mode) {
      case 2:
        return 0xACE10000;
      case 3:
        return 0xACE20000;
      case 4:
        return 0xACE30000;
      default:
        return 0xACE00000;
    }
  }
  if (chip.chipNameCode == Dravik::DRAVIK_89S8253) {
    // The three bits are the lock bits themselves, 1 for each left unprogrammed.
    switch (mode) {
      case 2:
        return 0xACE60000;
      case 3:
        return 0xACE40000;
      case 4:
        return 0xACE00000;
      default:
        return 0xACE70000;
    }
  }
  return 0xACE00000;
}

LinkResult ZelmProgrammer::writeLockBits(int mode, Dravik* chip) {
  beginOperation();
  LinkResult r = enableChip();
  if (!r) return r;
  r = clock_command(lockWriteWord(mode, *chip));
  if (!r) return r;
  return resetPort();
}
