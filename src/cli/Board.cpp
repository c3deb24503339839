// SPDX-License-Identifier: GPL-3.0-or-later
// One board's whole command on its own engine.
#include "Board.h"

#include <chrono>

#include "ChipTable.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "PhaseView.h"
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
  }
  return kExitAdapter;
}

class Board {
 public:
  Board(const BoardRequest& request, BoardReporter& reporter)
      : request(request), reporter(reporter), view(request, reporter) {}

  BoardResult run() {
    const Clock::time_point start = Clock::now();
    reporter.started(request);
    engine.setLogFile(wx(request.logFile));
    engine.setStopToken(request.stop->engineToken());
    // No echo: nothing shows a report area, and the hot path stays short.
    engine.setRepportWindow(nullptr);

    if (prepareOutput() && openPort() && detect() && checkChip() && notStopped()) job();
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
    if (!writableAsRegularFile(wx(request.output), error) ||
        !output.open(wx(request.output), error))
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
      // As the window opens its port, and as detection opens it anew.
      engine.setComDevice(device);
      if (engine.setupComm() < 0) {
        wxString why = engine.openFailure();
        if (why.empty()) why = "Cound not open port " + device;
        return fail(kExitPort, utf8(why));
      }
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
      const bool noScheme = !signatureScheme(facts.scheme);
      if (noScheme)
        fail(kExitChip, "No chip found: the adapter answered " + std::to_string(facts.scheme) +
                            " to \"p\" (a chip answers " +
                            joinWords(schemeReplies(), ", ", " or ") + ")");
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

  void job() {
    switch (request.command) {
      case Command::Info:
      case Command::List:
        break;
      case Command::Erase:
        erase();
        break;
      case Command::Lock:
        lock(request.lockMode);
        break;
      case Command::BlankCheck:
        blankCheck();
        break;
      case Command::Write:
        if (write() && request.verify && notStopped() && verify() && request.lockMode != 0 &&
            notStopped())
          lock(request.lockMode);
        break;
      case Command::Verify:
        verify();
        break;
      case Command::Read:
        read();
        break;
    }
  }

  bool erase() {
    view.begin(Phase::Erase, 1);
    const LinkResult r = engine.chip_erase();
    if (!r) return fail(kExitAdapter, utf8(r.failure));
    view.finish();
    return true;
  }

  bool lock(int mode) {
    note("Setting lock mode " + std::to_string(mode), true);
    LinkResult r = engine.writeLockBits(mode, &chip);
    if (r) r = engine.readLockBits(&chip);
    if (!r) return fail(kExitAdapter, utf8(r.failure));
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
    const JobResult job = engine.verifyImage(bytes, &view);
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
    const JobResult job = engine.readFlash(count, &view);
    if (job.kind == JobResult::Canceled) return stopped(request.output + " left as it was");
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
