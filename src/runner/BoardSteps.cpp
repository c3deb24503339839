// SPDX-License-Identifier: GPL-3.0-or-later
// One board's jobs: erase, lock and its read-back, write, verify, the blank
// check and read, each on the board's engine.
#include "BoardRun.h"
#include "ExitCode.h"
#include "ImageFile.h"
#include "RecordVerify.h"

using namespace boardtext;

bool BoardRun::erase() {
  // One instruction, no flash job: the runner names its stage itself.
  view.beginStage(Stage::Erase, 1);
  const LinkResult r = engine.chip_erase();
  if (!r) return fail(codeOf(r), utf8(r.failure));
  view.finish();
  return true;
}

bool BoardRun::lock(int mode) {
  note("Setting lock mode " + std::to_string(mode), true);
  LinkResult r = engine.writeLockBits(mode, &chip);
  if (r) r = engine.readLockBits(&chip);
  if (!r) return fail(codeOf(r), utf8(r.failure));
  result.lockReadBack = chip.lockModeNumber();
  result.chip.lockMode = result.lockReadBack;
  if (result.lockReadBack != mode)
    return fail(kExitVerify, "Lock mode read back is \"" +
                                 utf8(Dravik::lockModeText(result.lockReadBack)) + "\", not \"" +
                                 utf8(Dravik::lockModeText(mode)) +
                                 "\" (lock bits set earlier are cleared only by an erase)");
  return true;
}

bool BoardRun::write() {
  const std::vector<unsigned char>& bytes = request.image->bytes;
  if (request.beforeImage) {
    std::string why;
    if (!request.beforeImage(why)) return fail(kExitFile, why);
  }
  engine.setFlashLimit(result.chip.flashSize);
  const JobResult job = engine.programImage(bytes, &view);
  // A failed or stopped write still says how far it got.
  if (!job) result.bytes = job.address;
  if (job.kind == JobResult::Canceled) return stopped("the chip may hold a partial image");
  if (!job) return failJob(job);
  view.finish();
  result.bytes = bytes.size();
  return true;
}

bool BoardRun::verify() {
  const std::vector<unsigned char>& bytes = request.image->bytes;
  const JobResult job = verifyImageData(engine, *request.image, &view);
  if (job.kind == JobResult::Mismatch) {
    // Out of programming mode, as after every other failure; the difference
    // stays what is reported.
    engine.resetPort();
    result.difference = true;
    result.address = job.address;
    result.fileByte = job.fileByte;
    result.flashByte = job.flashByte;
    result.bytes = job.address;
    return fail(kExitVerify, "Verify error at " + at(job.address) + ": file " +
                                 hex2(static_cast<unsigned>(job.fileByte)) + ", flash " +
                                 hex2(static_cast<unsigned>(job.flashByte)));
  }
  if (job.kind == JobResult::Canceled) {
    // The engine's verify leaves the chip in programming mode at a stop, as
    // the window's does; a program that exits releases it.
    engine.resetPort();
    return stopped();
  }
  if (!job) return failJob(job);
  view.finish();
  result.bytes = bytes.size();
  result.verified = true;
  return true;
}

bool BoardRun::blankCheck() {
  const unsigned long size = result.chip.flashSize;
  const JobResult job = engine.readFlash(static_cast<long>(size), &view);
  if (!job) return failJob(job);
  view.finish();
  result.bytes = job.bytes.size();
  for (std::size_t i = 0; i < job.bytes.size(); ++i) {
    if (job.bytes[i] == 0xFF) continue;
    std::size_t used = 0;
    for (unsigned char b : job.bytes) used += b != 0xFF;
    result.difference = true;
    result.address = i;
    result.flashByte = job.bytes[i];
    return fail(kExitVerify, "Not blank: " + at(i) + " holds " + hex2(job.bytes[i]) + " (" +
                                 std::to_string(used) + " of " + std::to_string(size) +
                                 " bytes are not FF)");
  }
  return true;
}

bool BoardRun::read() {
  const long count = request.readAll ? static_cast<long>(result.chip.flashSize) : -1;
  const JobResult job = engine.readFlash(count, &view, result.chip.flashSize);
  if (job.kind == JobResult::Canceled)
    return stopped(shownName(request.output) + " left as it was");
  if (!job) return failJob(job);
  view.finish();
  result.bytes = job.bytes.size();

  wxString error;
  bool written;
  if (request.outputHex) {
    const std::string text = toIntelHex(job.bytes);
    written = output.write(text.data(), text.size(), error);
  } else {
    written = job.bytes.empty() || output.write(job.bytes.data(), job.bytes.size(), error);
  }
  if (!written || !output.commit(error)) return fail(kExitFile, utf8(error));
  return true;
}
