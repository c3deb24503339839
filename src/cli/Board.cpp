// SPDX-License-Identifier: GPL-3.0-or-later
// One board's whole command on its own engine.
#include "Board.h"

#include <chrono>

#include "ExitCode.h"
#include "FileIo.h"
#include "PhaseView.h"
#include "RecordVerify.h"
#include "SimulatedLink.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }
wxString wx(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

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

// A chip that no longer answers "p" is the chip's failure, not the adapter's.
int codeOf(const LinkResult& r) { return r.noChip ? kExitChip : kExitAdapter; }

class Board {
 public:
  Board(const BoardRequest& request, BoardReporter& reporter)
      : request(request), reporter(reporter), view(request, reporter) {}

  BoardResult run() {
    const Clock::time_point start = Clock::now();
    reporter.started(request);
    engine.setLogFile(pathFromBytes(request.logFile));
    engine.setStopToken(request.stop->engineToken());
    // No echo: nothing shows a report area, and the hot path stays short.
    engine.setRepportWindow(nullptr);

    if (prepareOutput() && openPort() && detect() && checkChip() && notStopped() && job())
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

 private:
  bool fail(int code, const std::string& error) {
    result.code = code;
    result.error = error;
    return false;
  }
  bool failJob(const JobResult& job) {
    if (job.kind == JobResult::Canceled) return stopped();
    return fail(codeOf(job), utf8(job.text));
  }
  // `state`: what the stop left behind, when the user has something to redo.
  bool stopped(const std::string& state = std::string()) {
    return fail(kExitStopped,
                "Stopped: " + (state.empty() ? state : state + "; ") + "the adapter was released");
  }
  bool notStopped() { return request.stop->requested() ? stopped() : true; }
  void note(const std::string& text, bool verbose = false) {
    reporter.note(request, verbose, text);
  }

  // read: a file that can be written, found before the port is opened.
  bool prepareOutput() {
    if (request.command != Command::Read) return true;
    wxString error;
    if (!writableAsRegularFile(pathFromBytes(request.output), error) ||
        !output.open(pathFromBytes(request.output), error))
      return fail(kExitFile, utf8(error));
    return true;
  }

  bool openPort() {
    if (request.link) {
      engine.setLink(request.link);
      return true;
    }
    if (request.port.kind == PortSpec::Simulated) {
      std::string error;
      std::shared_ptr<Link> link = zelmsim::openSimulatedLink(request.port.device, error);
      if (!link) return fail(kExitPort, error);
      engine.setLink(std::move(link));
      note("Simulated adapter in this process: " + request.port.device, true);
      return true;
    }
    const wxString device = wx(request.port.device);
    if (device.StartsWith("/dev/")) {
      // As the window opens its port, with its log lines.
      engine.setComDevice(device);
      if (engine.setupComm() < 0) {
        wxString why = engine.openFailure();
        if (why.empty()) why = "Cound not open port " + device;
        return fail(kExitPort, utf8(why));
      }
      // Handed back as a link of its own, so that detection and the lock
      // bits use this descriptor instead of opening the port again: one run,
      // one opening. The engine still closes it at the end, as its last holder.
      std::shared_ptr<Link> opened = engine.getLink();
      engine.setLink(std::move(opened));
    } else {
      // A path elsewhere (a symlink the user made) is opened as it stands.
      SerialOpen opened = openSerialPort(device);
      if (!opened.link) return fail(kExitPort, utf8(opened.failure));
      engine.log(opened.lowLatencyNote, false);
      engine.setLink(std::shared_ptr<Link>(std::move(opened.link)));
    }
    note("Opened " + request.port.device, true);
    return true;
  }

  // The window's Detect: signature, then the lock bits (which end with "r").
  bool detect() {
    LinkResult r = engine.detectDravik(&chip);
    if (r) r = engine.readLockBits(&chip);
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
    facts.lockMode = utf8(chip.getLockMode());
    return true;
  }

  bool checkChip() {
    const ChipFacts& facts = result.chip;
    if (facts.name.empty() || facts.flashSize == 0) {
      const unsigned char* s = facts.signature;
      if (facts.scheme != 1 && facts.scheme != 2)
        fail(kExitChip, "No chip found: the adapter answered " + std::to_string(facts.scheme) +
                            " to \"p\" (a chip answers 1 or 2)");
      else
        fail(kExitChip, "Unknown chip: signature " + hex2(s[0]) + " " + hex2(s[1]));
      const bool blankSignature = (s[0] == 0x00 && s[1] == 0x00) || (s[0] == 0xFF && s[1] == 0xFF);
      if (blankSignature || (facts.scheme != 1 && facts.scheme != 2))
        result.hints.push_back(
            "Check that a chip sits in the socket, that the target has power, the wiring "
            "between adapter and chip, and the chip's clock (crystal)");
      return false;
    }
    note("Detected " + displayChipName(facts.name) + " (" + facts.maker + "), " +
         std::to_string(facts.flashSize) + " bytes of flash, lock " + facts.lockMode);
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

  bool job() {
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

  bool writeVerifyLock() {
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
  bool stillPresent() {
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
  void stoppedAfterTheWork() {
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

  bool erase() {
    view.begin(Phase::Erase, 1);
    const LinkResult r = engine.chip_erase();
    if (!r) return fail(codeOf(r), utf8(r.failure));
    view.finish();
    return true;
  }

  bool lock(int mode) {
    note("Setting lock mode " + std::to_string(mode), true);
    LinkResult r = engine.writeLockBits(mode, &chip);
    if (r) r = engine.readLockBits(&chip);
    if (!r) return fail(codeOf(r), utf8(r.failure));
    result.lockReadBack = utf8(chip.getLockMode());
    result.chip.lockMode = result.lockReadBack;
    const std::string wanted = "Mode " + std::to_string(mode);
    if (result.lockReadBack != wanted)
      return fail(kExitVerify, "Lock mode read back is \"" + result.lockReadBack + "\", not \"" +
                                   wanted +
                                   "\" (lock bits set earlier are cleared only by an erase)");
    return true;
  }

  bool write() {
    const std::vector<unsigned char>& bytes = request.image->bytes;
    engine.setFlashLimit(result.chip.flashSize);
    view.beginEraseThenWrite();
    const JobResult job = engine.programImage(bytes, &view);
    if (job.kind == JobResult::Canceled) return stopped("the chip may hold a partial image");
    if (!job) return failJob(job);
    view.finish();
    result.bytes = bytes.size();
    return true;
  }

  bool verify() {
    const std::vector<unsigned char>& bytes = request.image->bytes;
    view.begin(Phase::Verify, bytes.size());
    const JobResult job = verifyImageData(engine, *request.image, &view);
    if (job.kind == JobResult::Mismatch) {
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

  bool blankCheck() {
    const unsigned long size = result.chip.flashSize;
    view.begin(Phase::Read, size);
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

  bool read() {
    const long count = request.readAll ? static_cast<long>(result.chip.flashSize) : -1;
    if (request.readAll)
      view.begin(Phase::Read, static_cast<unsigned long>(count));
    else
      view.beginWhenRangeKnown(Phase::Read);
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

  const BoardRequest& request;
  BoardReporter& reporter;
  ZelmProgrammer engine;
  Dravik chip;
  PhaseView view;
  AtomicFileWriter output;
  BoardResult result;
};

}  // namespace

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Erase:
      return "erase";
    case Phase::Write:
      return "write";
    case Phase::Verify:
      return "verify";
    case Phase::Read:
      return "read";
  }
  return "?";
}

std::string displayChipName(const std::string& name) {
  return name.empty() ? std::string("no chip") : "AT" + name;
}

BoardResult runBoard(const BoardRequest& request, BoardReporter& reporter) {
  Board board(request, reporter);
  return board.run();
}
