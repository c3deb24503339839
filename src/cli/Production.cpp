// SPDX-License-Identifier: GPL-3.0-or-later
// Serial numbers, records and checksums around the boards of a run.
#include "Production.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "FileIo.h"
#include "HexReader.h"
#include "ImageFile.h"
#include "ImageFill.h"
#include "ProductionFiles.h"
#include "RecordVerify.h"

#ifndef ZELMPROG_VERSION
#define ZELMPROG_VERSION "1.0.0"
#endif

namespace {

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The HEX file read again for its records, and filled.
bool filledHex(const std::string& path, unsigned fill, FilledImage& image, std::string& error) {
  std::string text;
  if (!readWholeFile(path, kMaxHexFileSize, text, error)) return false;
  const HexImage hex = parseIntelHex(text.data(), text.size());
  if (!hex.ok) {
    error = "HEX error in " + shownName(path) + " " + hex.error;
    return false;
  }
  image = fillHexImage(hex, static_cast<unsigned char>(fill));
  return true;
}

// The image a board is given, with which bytes came from the file.
bool filledImageOf(const Invocation& inv, const ImageData& data, FilledImage& image,
                   std::string& error) {
  if (!data.wasHex) {
    image = wholeImage(data.bytes);
    return true;
  }
  return filledHex(data.path, inv.fill, image, error);
}

// What kind of failure a record counts under, when no step was under way.
std::string failureKind(const BoardRequest& request, const BoardResult& result) {
  switch (result.code) {
    case kExitFile:
      return "file";
    case kExitPort:
      return "port";
    case kExitAdapter:
      return "adapter";
    case kExitChip:
      return "chip";
    case kExitStopped:
      return "stopped";
    default:
      break;
  }
  if (request.command == Command::Lock || (request.lockMode != 0 && result.verified)) return "lock";
  if (request.command == Command::BlankCheck) return "blank-check";
  return "verify";
}

// What of its image reached the board: the bytes written (write) or matched
// (verify), and the CRC-32 of its image only when the whole image did.
void reachedBoard(BoardRecord& record, const BoardRequest& request, const BoardResult& result,
                  const std::vector<BoardStep>& steps) {
  if (!request.image || (request.command != Command::Write && request.command != Command::Verify)) {
    record.hasBoardCrc = false;
    return;
  }
  const std::int64_t size = static_cast<std::int64_t>(request.image->bytes.size());
  bool whole = request.command == Command::Verify && result.verified;
  if (request.command == Command::Write)
    for (const BoardStep& step : steps) whole = whole || (step.name == "write" && step.passed);
  record.bytes =
      whole ? size : std::min<std::int64_t>(static_cast<std::int64_t>(result.bytes), size);
  record.hasBoardCrc = whole;
}

}  // namespace

bool fillHexInput(const Invocation& inv, ImageData& image, std::string& error) {
  if (!image.wasHex) return true;
  FilledImage filled;
  if (!filledHex(image.path, inv.fill, filled, error)) return false;
  image.bytes = filled.bytes;
  // write verifies every byte it wrote; verify leaves the gaps out.
  if (inv.command == Command::Verify && filled.gapBytes() > 0)
    image.compareOnly = filled.fromRecord;
  return true;
}

void addChecksums(BoardResult& result, const std::vector<unsigned char>& bytes) {
  const ImageChecksums sums = imageChecksums(bytes);
  result.crc32 = sums.crc32Text();
  result.byteSum = sums.byteSumText();
}

int runChecksum(const Invocation& inv) {
  const LoadedImage loaded = loadImage(pathFromBytes(inv.file), inv.format);
  std::string error;
  ImageData image;
  if (!loaded) {
    error = utf8(loaded.error);
    if (loaded.binaryUnderHexName) error += "; use --format bin";
  } else {
    image.path = inv.file;
    image.bytes = loaded.bytes;
    image.wasHex = loaded.wasHex;
  }
  FilledImage filled;
  if (error.empty() && !filledImageOf(inv, image, filled, error)) filled = FilledImage();
  const FlashChecksums flash =
      flashChecksums(filled.bytes, inv.chip, inv.checksumSize, inv.file, error);
  const ImageChecksums sums = imageChecksums(filled.bytes);
  if (inv.json) {
    nlohmann::json j = {{"v", 1},
                        {"event", "checksum"},
                        {"file", inv.file},
                        {"ok", error.empty()},
                        {"code", error.empty() ? 0 : kExitFile},
                        {"error", error}};
    if (error.empty()) {
      j["covers"] = "file image";
      j["bytes"] = filled.bytes.size();
      j["gap_bytes"] = filled.gapBytes();
      j["fill"] = hex2(inv.fill);
      j["crc32"] = sums.crc32Text();
      j["sum"] = sums.byteSumText();
      j["sha256"] = sums.sha256Text();
      // --chip or --size: the whole flash as a programmed chip holds it.
      if (flash.size)
        j["flash"] = {{"covers", "chip flash"},
                      {"chip", flash.chip},
                      {"bytes", flash.size},
                      {"unused_bytes", flash.unused},
                      {"crc32", flash.sums.crc32Text()},
                      {"sum", flash.sums.byteSumText()},
                      {"sha256", flash.sums.sha256Text()}};
    }
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  if (!error.empty()) {
    std::fprintf(stderr, "zelmprog: error: %s\n", error.c_str());
    return kExitFile;
  }
  if (inv.json) return kExitOk;
  std::string line =
      shownName(inv.file) + ": file image, " + std::to_string(filled.bytes.size()) + " bytes";
  if (filled.gapBytes() > 0)
    line +=
        " (" + std::to_string(filled.gapBytes()) + " gap bytes filled with " + hex2(inv.fill) + ")";
  std::printf("%s, %s\n", line.c_str(), sums.text().c_str());
  if (flash.size)
    std::printf("%s: %s, %zu bytes (%zu unused bytes FF), %s\n", shownName(inv.file).c_str(),
                flash.covers().c_str(), flash.size, flash.unused, flash.sums.text().c_str());
  return kExitOk;
}

std::string serialSeriesName(const SerialOptions& serial) {
  if (!serial.list.empty()) return "list " + baseName(serial.list);
  return "from " + std::to_string(serial.start) + " step " + std::to_string(serial.step);
}

std::string recordsLocation(const Invocation& inv) {
  if (!inv.records.empty()) return inv.records;
  const char* env = std::getenv("ZELMPROG_RECORDS");
  return env && *env ? std::string(env) : std::string();
}

std::shared_ptr<Production> Production::open(const Invocation& inv,
                                             std::shared_ptr<const ImageData> image, int& code,
                                             std::string& error, std::string& notice) {
  auto p = std::make_shared<Production>();
  const auto fail = [&](int c, const std::string& e) {
    code = c;
    error = e;
    return nullptr;
  };
  p->inv = inv;
  p->serial = inv.serial;
  p->image = image;
  p->commandText = inv.tool == Tool::Run ? "run " + inv.jobFile : commandName(inv.command);
  if (image) p->fileImage = imageChecksums(image->bytes);

  FilledImage filled;
  if (p->serial.enabled) {
    if (!parseSerialFormat(p->serial.format, p->format))
      return fail(kExitUsage,
                  "--serial-format " + p->serial.format + " is not le, be, bcd or ascii");
    if (!image) return fail(kExitUsage, "serial numbers need an image to write");
    if (p->serial.size < kMinSerialSize || p->serial.size > kMaxSerialSize)
      return fail(kExitUsage, "--serial-size must be 1 to 8 bytes");
    const std::uint64_t most = serialMaximum(p->serial.size, p->format);
    if (!p->serial.list.empty()) {
      const SerialList values = readSerialList(p->serial.list);
      if (!values.ok) return fail(kExitFile, values.error);
      for (std::uint64_t v : values.values) {
        const SerialBytes fits = encodeSerial(v, p->serial.size, p->format);
        if (!fits.ok) return fail(kExitFile, shownName(p->serial.list) + ": " + fits.error);
      }
      p->list = values.values;
      p->series = {serialSeriesName(p->serial), 0, 1,
                   static_cast<std::int64_t>(p->list.size()) - 1};
      p->series.values = std::make_shared<const std::vector<std::uint64_t>>(p->list);
    } else {
      const SerialBytes fits = encodeSerial(p->serial.start, p->serial.size, p->format);
      if (!fits.ok) return fail(kExitUsage, "--serial: " + fits.error);
      // The records count numbers in a signed 64-bit column.
      constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
      if (p->serial.start > kLargest)
        return fail(kExitUsage, "--serial " + p->serial.startText +
                                    ": the records hold serial numbers up to " +
                                    std::to_string(kLargest));
      if (p->serial.step > kLargest)
        return fail(kExitUsage, "--serial-step: at most " + std::to_string(kLargest));
      const std::uint64_t top = std::min<std::uint64_t>(most, kLargest);
      p->series = {serialSeriesName(p->serial), static_cast<std::int64_t>(p->serial.start),
                   static_cast<std::int64_t>(p->serial.step), static_cast<std::int64_t>(top)};
      p->series.usedUpNote =
          most > kLargest
              ? "(the records hold no larger number)"
              : "(a number above it does not fit " + std::to_string(p->serial.size) + " byte" +
                    (p->serial.size == 1 ? "" : "s") + " as " + serialFormatName(p->format) + ")";
    }
    p->series.product = inv.product;
    if (!p->seriesName.empty()) p->series.name = p->seriesName;
    // Where the number goes is checked once, before any board starts.
    std::string why;
    if (!filledImageOf(inv, *image, p->filled, why)) return fail(kExitFile, why);
    FilledImage probe = p->filled;
    const SerialBytes first = encodeSerial(p->list.empty() ? p->serial.start : p->list.front(),
                                           p->serial.size, p->format);
    const SerialPlacement placed = placeSerial(probe, p->serial.address, first.bytes,
                                               flashOfChipAsked(inv.chip), p->serial.overwrite);
    if (!placed.ok) return fail(kExitFile, placed.error);
  }

  const std::string location = recordsLocation(inv);
  OpenedStore opened;
  if (!location.empty()) {
    opened = openRecordsStore(location);
  } else if (p->serial.enabled || inv.tool == Tool::Run) {
    // Numbers that never repeat need somewhere to be kept.
    opened = openDefaultRecordsStore();
    if (opened) notice = "Records: " + defaultRecordsPath();
  } else {
    return p;
  }
  if (!opened) return fail(kExitFile, opened.error);
  p->store = std::move(opened.store);
  p->journal = std::make_unique<RecordsJournal>(location.empty() ? defaultRecordsPath() : location);
  // Records held locally by an earlier run on this database go in first.
  p->replayJournal();
  // A job names its series after this; its check comes with the name.
  if (p->serial.enabled && inv.tool != Tool::Run) {
    const StoreResult checked = p->store->checkSeries(p->series);
    if (!checked) return fail(kExitFile, checked.error);
  }
  return p;
}

void Production::replayJournal() {
  if (!journal || !store) return;
  const RecordsJournal::Replay replayed = journal->replay(*store);
  if (replayed.written > 0)
    std::fprintf(stderr, "zelmprog: %d record%s held locally written to %s\n", replayed.written,
                 replayed.written == 1 ? "" : "s", store->location().c_str());
  if (replayed.left > 0)
    std::fprintf(stderr, "zelmprog: %d record%s still held locally in %s: %s\n", replayed.left,
                 replayed.left == 1 ? "" : "s", journal->path().c_str(), replayed.error.c_str());
}

bool Production::setSeriesName(const std::string& name, std::string& error) {
  seriesName = name;
  if (!serial.enabled) return true;
  if (!name.empty()) series.name = name;
  const StoreResult checked = store->checkSeries(series);
  if (!checked) error = checked.error;
  return checked.ok;
}

void Production::expectSlots(std::vector<int> slots) {
  std::sort(slots.begin(), slots.end());
  const std::lock_guard<std::mutex> lock(mutex);
  turns = std::move(slots);
}

void Production::waitTurn(int slot) {
  std::unique_lock<std::mutex> lock(mutex);
  if (std::find(turns.begin(), turns.end(), slot) == turns.end()) return;
  // A slot that never comes must not hold the others for long.
  turnMoved.wait_for(lock, std::chrono::seconds(10),
                     [&] { return turns.empty() || turns.front() == slot; });
}

void Production::endTurn(int slot) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = std::find(turns.begin(), turns.end(), slot);
    if (it == turns.end()) return;
    turns.erase(it);
  }
  turnMoved.notify_all();
}

bool Production::begin(BoardRequest& request, const std::string& adapterSerial, int& code,
                       std::string& error) {
  Board board;
  board.startMs = nowUtcMs();
  board.adapterSerial = adapterSerial;
  if (serial.enabled && request.command == Command::Write) {
    waitTurn(request.slot);
    StoreResult taken = store->takeSerial(series, board.ticket);
    endTurn(request.slot);
    if (!taken) {
      code = kExitFile;
      error = taken.error;
      return false;
    }
    const std::uint64_t value = series.valueAt(board.ticket.number);
    const SerialBytes bytes = encodeSerial(value, serial.size, format);
    FilledImage own = filled;
    SerialPlacement placed;
    if (bytes.ok)
      placed = placeSerial(own, serial.address, bytes.bytes, flashOfChipAsked(inv.chip),
                           serial.overwrite);
    if (!bytes.ok || !placed.ok) {
      store->releaseSerial(board.ticket);
      code = kExitFile;
      error = bytes.ok ? placed.error : bytes.error;
      return false;
    }
    auto copy = std::make_shared<ImageData>(*request.image);
    copy->bytes = std::move(own.bytes);
    request.image = std::move(copy);
    board.hasTicket = true;
    board.serialValue = std::to_string(value);
    request.serialText = board.serialValue;
    request.serialReused = board.ticket.reused;
  }
  if (request.image)
    board.boardCrc = imageCrc32(request.image->bytes.data(), request.image->bytes.size());
  const std::lock_guard<std::mutex> lock(mutex);
  boards[request.slot] = std::move(board);
  return true;
}

bool Production::beforeImage(const BoardRequest& request, std::string& error) {
  SerialTicket ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    Board& board = boards[request.slot];
    board.writeBegan = true;
    if (!board.hasTicket || board.ticket.writing) return true;
    ticket = board.ticket;
  }
  const StoreResult marked = store->markWriting(ticket, request.port.device);
  const std::lock_guard<std::mutex> lock(mutex);
  Board& board = boards[request.slot];
  if (!marked) {
    // Nothing of the image went out: the number stays the board's to give back.
    board.writeBegan = false;
    board.markError = "serial number " + ticket.value +
                      " could not be marked as being written, so the board was not "
                      "programmed: " +
                      marked.error;
    error = board.markError;
    return false;
  }
  board.ticket.writing = true;
  return true;
}

void Production::progress(const BoardRequest& request, Phase phase, unsigned long done,
                          unsigned long total) {
  // The hook before the first image byte: the write phase's start comes
  // before the engine sends any byte of it, from the board's own thread.
  // (The production unit below the front ends calls beforeImage itself.)
  if (phase == Phase::Write && done == 0) {
    bool first = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      first = !boards[request.slot].writeBegan;
    }
    std::string error;
    if (first && !beforeImage(request, error)) request.stop->requestForOtherFailure();
  }
  const std::lock_guard<std::mutex> lock(mutex);
  Board& board = boards[request.slot];
  if (phase == Phase::Write && board.writeBegan) {
    board.writeDone = std::max(board.writeDone, done);
    if (done >= total) board.writeEnded = true;
  }
  const std::string name = phaseName(phase);
  const std::int64_t now = nowUtcMs();
  if (board.inStep && board.stepName != name) {
    board.steps.push_back({board.stepName, true, now - board.stepStartMs});
    board.inStep = false;
  }
  if (!board.inStep) {
    // A phase that ended says so once.
    if (done >= total && !board.steps.empty() && board.steps.back().name == name) return;
    board.inStep = true;
    board.stepName = name;
    board.stepStartMs = board.lastEndMs ? board.lastEndMs : now;
  }
  if (done >= total) {
    board.steps.push_back({name, true, now - board.stepStartMs});
    board.inStep = false;
    board.lastEndMs = now;
  }
}

BoardResult Production::finish(const BoardRequest& request, const BoardResult& result) {
  Board board;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    board = boards[request.slot];
    boards.erase(request.slot);
  }
  const std::int64_t now = nowUtcMs();
  if (!board.startMs) board.startMs = now - static_cast<std::int64_t>(result.seconds * 1000);
  std::string failure;
  if (board.inStep) {
    board.steps.push_back({board.stepName, result.ok(), now - board.stepStartMs});
    if (!result.ok()) failure = board.stepName;
  }
  const bool locking =
      request.command == Command::Lock ||
      (request.command == Command::Write && request.lockMode != 0 && result.verified);
  if (locking)
    board.steps.push_back(
        {"lock", result.ok(), now - (board.lastEndMs ? board.lastEndMs : board.startMs)});
  if (!result.ok() && failure.empty()) failure = failureKind(request, result);
  // A stop is a stop, whichever step it came in.
  if (result.code == kExitStopped) failure = "stopped";

  BoardResult shown = result;
  if (!board.markError.empty()) {
    shown.code = kExitFile;
    shown.error = board.markError;
    shown.hints.clear();
    failure = "serial";
  }
  if (request.image && (request.command == Command::Write || request.command == Command::Verify))
    addChecksums(shown, request.image->bytes);
  if (request.command == Command::Read && result.ok()) {
    const LoadedImage back = loadImage(pathFromBytes(request.output),
                                       request.outputHex ? ImageFormat::Hex : ImageFormat::Bin);
    if (back) addChecksums(shown, back.bytes);
  }
  lastShownCode.store(shown.code);
  if (!store) return shown;

  BoardRecord record;
  // When the board ended (the boards of a gang end apart), and started.
  record.timeMs = now;
  record.startMs = board.startMs;
  record.host = hostName();
  record.user = userName();
  record.version = ZELMPROG_VERSION;
  record.command = commandText;
  record.port = request.port.device;
  record.adapterSerial = board.adapterSerial;
  record.chip = result.chip.name;
  if (result.chip.detected)
    record.signature = hex2(result.chip.signature[0]) + " " + hex2(result.chip.signature[1]);
  if (request.image) {
    record.fileName = baseName(request.image->path);
    record.fileSize = static_cast<std::int64_t>(fileImage.size);
    record.imageCrc32 = fileImage.crc32;
    record.imageSha256 = fileImage.sha256Text();
    record.boardCrc32 = board.boardCrc;
  } else if (request.command == Command::Read) {
    record.fileName = baseName(request.output);
  }
  reachedBoard(record, request, result, board.steps);
  record.serialValue = board.serialValue;
  record.passed = shown.ok();
  record.failure = failure;
  record.exitCode = shown.code;
  record.error = shown.error;
  record.steps = board.steps;
  if (board.hasTicket) board.ticket.bytesSent = numberMaySitOnBoard(board, result);
  // A record held locally waits no longer than the next board.
  if (journal && journal->held() > 0) replayJournal();
  const StoreResult written = store->writeRecord(record, board.hasTicket ? &board.ticket : nullptr);
  if (!written && record.passed && journal) {
    // A passed board keeps its record, and its number stays off every other board.
    std::string why;
    if (journal->hold(record, board.hasTicket ? &board.ticket : nullptr, why)) {
      const std::lock_guard<std::mutex> lock(mutex);
      heldNotes[request.slot] =
          (board.hasTicket ? "serial number " + board.serialValue + ": " : "") +
          "the board passed; its record is held locally in " + journal->path() +
          " until the records database takes it (" + written.error + ")";
      return shown;
    }
    shown.code = kExitFile;
    shown.error =
        "the board passed but its record was not written: " + written.error + "; and " + why;
    lastShownCode.store(shown.code);
    return shown;
  }
  if (!written) {
    if (shown.ok()) shown.code = kExitFile;
    shown.error = (result.error.empty() ? std::string() : result.error + "; ") +
                  "the board's record was not written: " + written.error;
    lastShownCode.store(shown.code);
    // The number stays as the records have it: writing, which becomes in
    // doubt once this run is gone, never free on a guess.
  }
  return shown;
}

bool Production::numberMaySitOnBoard(const Board& board, const BoardResult& result) const {
  if (result.ok() || result.verified || board.writeEnded) return true;
  if (!board.writeBegan) return false;
  // The write goes up from address 0 and tells its progress at the start of
  // each row of bytes: the bytes up to a row past the last count it told
  // may have gone out.
  constexpr unsigned long kRowMargin = 16;
  return serial.address < board.writeDone + kRowMargin;
}

std::string Production::takeHeldNote(int slot) {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto it = heldNotes.find(slot);
  if (it == heldNotes.end()) return std::string();
  std::string note = std::move(it->second);
  heldNotes.erase(it);
  return note;
}

class Production::Reporter : public BoardReporter {
 public:
  Reporter(Production& production, BoardReporter& inner) : production(production), inner(inner) {}
  void started(const BoardRequest& request) override { inner.started(request); }
  void note(const BoardRequest& request, bool verbose, const std::string& text) override {
    inner.note(request, verbose, text);
  }
  void progress(const BoardRequest& request, Phase phase, unsigned long done,
                unsigned long total) override {
    production.progress(request, phase, done, total);
    inner.progress(request, phase, done, total);
  }
  void finished(const BoardRequest& request, const BoardResult& result) override {
    BoardResult shown = production.finish(request, result);
    std::string held = production.takeHeldNote(request.slot);
    if (!held.empty()) inner.note(request, false, "zelmprog: " + held);
    inner.finished(request, shown);
  }

 private:
  Production& production;
  BoardReporter& inner;
};

std::unique_ptr<BoardReporter> Production::wrap(BoardReporter& inner) {
  return std::make_unique<Reporter>(*this, inner);
}
