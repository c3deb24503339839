// SPDX-License-Identifier: GPL-3.0-or-later
// Chip instructions: programming enable, erase, byte write, signature and lock bits.
#include <cstdio>

#include "ChipTable.h"
#include "Dravik.h"
#include "JobResult.h"
#include "ReplyParser.h"
#include "StopToken.h"
#include "ZelmProgrammer.h"

unsigned long Read_LOCK_BITS = 0x24000000;

LinkResult ZelmProgrammer::prog_enable(int /*tClockType*/) {
  // Answered or not, "p" may have reached the chip: "r" is due from now on.
  programmingMode = true;
  return sendSerialCommand("p", true);
}

LinkResult ZelmProgrammer::enableChip() {
  LinkResult enabled = prog_enable(0);
  if (!enabled || signatureScheme(enabled.value)) return enabled;
  // The adapter answers every command with or without a chip: only "p" tells.
  const wxString why =
      wxString::Format("no chip answered \"p\" (the adapter replied %lu; a chip answers %s)",
                       enabled.value, joinWords(schemeReplies(), ", ", " or "));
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
  // A stop that arrives during detection ends it after the exchange under
  // way. One the window's Stop left from before is not this detection's.
  const bool stopBefore = stop->requested();
  const auto stopArrived = [&] { return !stopBefore && stop->requested(); };

  LinkResult scheme = prog_enable(1);
  if (!scheme) return scheme;
  // The caller sends "r".
  if (stopArrived()) return LinkResult::stoppedHere();
  const unsigned long s = scheme.value;
  log(wxString::Format("prog_enable: %lx", s), false);
  chip->type = static_cast<unsigned char>(s & 0xFF);

  const SignatureScheme* known = signatureScheme(s);

  chip->manufactureCode = 0;
  if (known) {
    LinkResult maker = clock_command(known->readMaker);
    if (!maker) return maker;
    chip->manufactureCode = static_cast<unsigned char>(maker.value & 0xFF);
    if (stopArrived()) return LinkResult::stoppedHere();
  }
  log("Chip Manufactured: " + chip->getManufactured(), false);

  chip->chipNameCode = 0;
  if (known) {
    LinkResult device = clock_command(known->readDevice);
    if (!device) return device;
    chip->chipNameCode = static_cast<unsigned char>(device.value & 0xFF);
  }
  if (stopArrived()) return LinkResult::stoppedHere();
  log("Chip Name: " + chip->getName(), false);
  // Detection sends no "r": its last reply is checked here.
  LinkResult quiet = endOperation();
  if (!quiet) return quiet;
  return LinkResult::success(s);
}

LinkResult ZelmProgrammer::readLockBits(Dravik* chip) {
  if (!reopenForDetection()) return LinkResult::fail(openFailure());
  beginOperation();
  const bool stopBefore = stop->requested();
  LinkResult r = prog_enable(0);
  if (!r) return r;
  if (!stopBefore && stop->requested()) return LinkResult::stoppedHere();
  r = clock_command(Read_LOCK_BITS);
  if (!r) return r;
  // A chip the table does not name keeps the lock bits it had.
  if (const ChipRow* row = chipByDeviceCode(chip->chipNameCode))
    chip->lockbits = static_cast<unsigned char>((r.value >> row->lockReadShift) & 0xFF);
  return resetPort();
}

unsigned long ZelmProgrammer::lockWriteWord(int mode, const Dravik& chip) {
  const ChipRow* row = chipByDeviceCode(chip.chipNameCode);
  if (!row) return kWriteLockBitsWord;
  if (mode >= 2 && mode <= 4) return row->lockWriteWords[mode - 2];
  return row->lockWriteWords[3];
}

LinkResult ZelmProgrammer::writeLockBits(int mode, Dravik* chip) {
  beginOperation();
  LinkResult r = enableChip();
  if (!r) return r;
  r = clock_command(lockWriteWord(mode, *chip));
  if (!r) return r;
  return resetPort();
}
