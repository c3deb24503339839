// SPDX-License-Identifier: GPL-3.0-or-later
// One board's whole command on its own engine: opening, detection, the
// checks of the chip, and how a run ends. The jobs are in BoardSteps.cpp.
#include "BoardRunner.h"

#include <chrono>
#include <cstdio>

#include "BoardRun.h"
#include "ChipTable.h"
#include "Dravik.h"
#include "ExitCode.h"

using namespace boardtext;

namespace boardtext {

std::string at(unsigned long address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04lX", address);
  return text;
}

int codeOf(const JobResult& job) {
  switch (job.kind) {
    case JobResult::Ok:
      return kExitOk;
    case JobResult::Canceled:
      return kExitStopped;
    case JobResult::Adapter:
      return kExitAdapter;
    case JobResult::Mismatch:
      return kExitVerify;
    case JobResult::File:
    case JobResult::TooLarge:
      return kExitFile;
    case JobResult::NoChip:
      return kExitChip;
  }
  return kExitAdapter;
}

int codeOf(const LinkResult& r) { return r.noChip ? kExitChip : kExitAdapter; }

}  // namespace boardtext

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

BoardResult BoardRun::run() {
  const Clock::time_point start = Clock::now();
  reporter.started(request);
  engine.setLogFile(pathFromBytes(request.logFile));
  engine.setStopToken(request.stop->engineToken());
  // No echo: nothing shows a report area, and the hot path stays short.
  engine.setRepportWindow(nullptr);

  if (prepareOutput() && openPort() && notStopped() && detect() && checkChip() && notStopped() &&
      job())
    stoppedAfterTheWork();
  // A failed exchange may leave the chip in programming mode; an adapter
  // that still listens is released before the port is closed.
  if (result.code == kExitAdapter) engine.releaseAfterFailure();
  result.wireSent = engine.wireBytesSent();
  result.wireReceived = engine.wireBytesReceived();
  engine.closePort();
  if (output.isOpen()) output.abort();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reporter.finished(request, result);
  return result;
}

bool BoardRun::fail(int code, const std::string& error) {
  result.code = code;
  result.error = error;
  return false;
}

bool BoardRun::failJob(const JobResult& job) {
  if (job.kind == JobResult::Canceled) return stopped();
  return fail(codeOf(job), utf8(job.text));
}

bool BoardRun::stopped(const std::string& state) {
  return fail(kExitStopped,
              "Stopped: " + (state.empty() ? state : state + "; ") + "the adapter was released");
}

bool BoardRun::notStopped() { return request.stop->requested() ? stopped() : true; }

void BoardRun::note(const std::string& text, bool verbose) {
  reporter.note(request, verbose, text);
}

// read: a file that can be written, found before the port is opened.
bool BoardRun::prepareOutput() {
  if (request.command != Command::Read) return true;
  wxString error;
  if (!writableAsRegularFile(pathFromBytes(request.output), error) ||
      !output.open(pathFromBytes(request.output), error))
    return fail(kExitFile, utf8(error));
  return true;
}

bool BoardRun::openPort() {
  if (request.link) {
    engine.setLink(request.link);
    return true;
  }
  PortOpening opened = openBoardPort(request.port, request.logFile);
  if (!opened) return fail(kExitPort, opened.failure);
  // Handed over as a link of its own, so that detection and the lock bits
  // use this descriptor instead of opening the port again: one run, one
  // opening. The engine still closes it at the end, as its last holder.
  engine.setLink(std::move(opened.link));
  if (request.port.kind == PortSpec::Simulated) {
    note("Simulated adapter in this process: " + request.port.device, true);
    return true;
  }
  note("Opened " + request.port.device, true);
  // Said under -v too: whether the bridge holds bytes for its latency timer
  // decides the pace of every exchange.
  if (!opened.lowLatencyNote.empty()) engine.log(opened.lowLatencyNote, false);
  if (!opened.latencyNote.empty()) note(utf8(opened.latencyNote), true);
  return true;
}

// The window's Detect: signature, then the lock bits (which end with "r").
bool BoardRun::detect() {
  LinkResult r = engine.detectDravik(&chip);
  if (r) r = engine.readLockBits(&chip);
  if (!r && r.stopped) {
    // "p" went out: the chip leaves programming mode before the run ends.
    engine.resetPort();
    return stopped();
  }
  if (!r) return fail(kExitAdapter, utf8(r.failure));
  ChipFacts& facts = result.chip;
  facts.detected = true;
  facts.scheme = chip.type;
  facts.signature[0] = chip.manufactureCode;
  facts.signature[1] = chip.chipNameCode;
  facts.maker = utf8(chip.getManufactured());
  const std::string name = utf8(chip.getName());
  facts.name = name == "Unknown" ? std::string() : name;
  facts.flashSize = chip.flashSize();
  facts.lockMode = chip.lockModeNumber();
  return true;
}

bool BoardRun::checkChip() {
  const ChipFacts& facts = result.chip;
  if (facts.name.empty() || facts.flashSize == 0) {
    const unsigned char* s = facts.signature;
    const bool noScheme = !signatureScheme(facts.scheme);
    if (noScheme)
      fail(kExitChip, "No chip found: the adapter answered " + std::to_string(facts.scheme) +
                          " to \"p\" (a chip answers " + joinWords(schemeReplies(), ", ", " or ") +
                          ")");
    else
      fail(kExitChip, "Unknown chip: signature " + hex2(s[0]) + " " + hex2(s[1]));
    const bool blankSignature = (s[0] == 0x00 && s[1] == 0x00) || (s[0] == 0xFF && s[1] == 0xFF);
    if (blankSignature || noScheme)
      result.hints.push_back(
          "Check that a chip sits in the socket, that the target has power, the wiring "
          "between adapter and chip, and the chip's clock (crystal)");
    return false;
  }
  note("Detected " + displayChipName(facts.name) + " (" + facts.maker + "), " +
       std::to_string(facts.flashSize) + " bytes of flash, lock " +
       utf8(Dravik::lockModeText(facts.lockMode)));
  if (!request.chip.empty() && request.chip != facts.name)
    return fail(kExitChip, "Detected " + displayChipName(facts.name) + ", not the " +
                               displayChipName(request.chip) +
                               " asked for with --chip; nothing was changed");
  if (request.image && request.image->bytes.size() > facts.flashSize)
    return fail(kExitFile, "Image too large: " + std::to_string(request.image->bytes.size()) +
                               " bytes, the chip holds " + std::to_string(facts.flashSize) +
                               (request.command == Command::Write ? "; nothing was erased" : ""));
  return true;
}

bool BoardRun::job() {
  switch (request.command) {
    case Command::Info:
    case Command::List:
      return true;
    case Command::Erase:
      return erase();
    case Command::Lock:
      return lock(request.lockMode);
    case Command::BlankCheck:
      return blankCheck();
    case Command::Write:
      return writeVerifyLock();
    case Command::Verify:
      return verify();
    case Command::Read:
      return read();
  }
  return true;
}

bool BoardRun::writeVerifyLock() {
  if (!write()) return false;
  if (!request.verify) return stillPresent();
  if (!notStopped() || !verify()) return false;
  if (request.lockMode == 0) return true;
  // What the user must not lose: the image itself is in the chip.
  if (request.stop->requested())
    return stopped("the image is written and verified, the lock was not set");
  if (lock(request.lockMode)) return true;
  if (result.code != kExitStopped)
    result.error = "The image is written and verified; only the lock failed: " + result.error;
  return false;
}

// write --no-verify: the chip answers "p" as it did at detection, or the
// bytes went to an empty socket (the adapter answers "d" without a chip).
bool BoardRun::stillPresent() {
  engine.beginOperation();
  LinkResult r = engine.enableChip();
  if (r && r.value != result.chip.scheme) {
    const std::string why = "the chip answered " + std::to_string(r.value) +
                            " to \"p\", at detection " + std::to_string(result.chip.scheme);
    engine.log(wx(why), false);
    engine.resetPort();
    return fail(kExitChip,
                "Presence check after programming: " + why + "; what the chip holds is unknown");
  }
  if (r) r = engine.resetPort();
  if (!r)
    return fail(codeOf(r), "Presence check after programming: " + utf8(r.failure) +
                               (r.noChip ? "; what the chip holds is unknown" : ""));
  return true;
}

// A stop that came during the last step, too late to cut it short, still
// ends the run as stopped: the user asked for it.
void BoardRun::stoppedAfterTheWork() {
  if (!request.stop->requestedByUser()) return;
  switch (request.command) {
    case Command::Info:
    case Command::List:
      stopped();
      break;
    case Command::Erase:
      stopped("the chip is erased");
      break;
    case Command::Lock:
      stopped("lock mode " + std::to_string(request.lockMode) + " is set");
      break;
    case Command::BlankCheck:
      stopped("the chip is blank");
      break;
    case Command::Write:
      stopped(std::string("the image is written") +
              (result.verified ? " and verified" : ", not verified") +
              (request.lockMode != 0 && result.verified
                   ? ", lock mode " + std::to_string(request.lockMode) + " is set"
                   : std::string()));
      break;
    case Command::Verify:
      stopped("the flash matches the file");
      break;
    case Command::Read:
      stopped(request.output + " is written");
      break;
  }
}

const char* phaseName(Stage phase) {
  switch (phase) {
    case Stage::Erase:
      return "erase";
    case Stage::Write:
      return "write";
    case Stage::Verify:
      return "verify";
    case Stage::Read:
      return "read";
  }
  return "?";
}

const char* stageLabel(Stage phase) {
  switch (phase) {
    case Stage::Erase:
      return "Erasing";
    case Stage::Write:
      return "Writing";
    case Stage::Verify:
      return "Verifying";
    case Stage::Read:
      return "Reading";
  }
  return "";
}

std::size_t flashOfChipAsked(const std::string& chip) {
  const ChipRow* row = chipNamed(chip.c_str());
  return row ? row->flashSize : 0x10000;
}

BoardPresence probeBoard(ZelmProgrammer& probe, std::string& why) {
  Dravik chip;
  chip.printDiagnostics = false;
  LinkResult r = probe.detectDravik(&chip);
  // Out of programming mode again, so that the board can be taken away;
  // also when a stop ended the detection after its "p".
  if (r || r.stopped) r = probe.resetPort();
  if (!r) {
    why = utf8(r.failure);
    return BoardPresence::Lost;
  }
  // With the socket empty the data line floats high: a signature byte of
  // FF is no chip either. Three looks per probe, not only "p"'s, so that a
  // short swap at the wire's pace falls on one of them.
  const bool floating = chip.manufactureCode == 0xFF || chip.chipNameCode == 0xFF;
  return signatureScheme(chip.type) && !floating ? BoardPresence::Chip : BoardPresence::NoChip;
}

std::string displayChipName(const std::string& name) {
  return name.empty() ? std::string("no chip") : "AT" + name;
}

BoardResult runBoard(const BoardRequest& request, BoardReporter& reporter) {
  BoardRun board(request, reporter);
  return board.run();
}
