// SPDX-License-Identifier: GPL-3.0-or-later
// Serial numbers, records and checksums around the boards of a run.
#include "ProductionRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "EchoBlocks.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "HexReader.h"
#include "StringHelpers.h"
#include "WxStrings.h"

#ifndef ZELM_VERSION
#define ZELM_VERSION "unknown"
#endif

namespace {

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

std::shared_ptr<const ImageData> ProductionImage::forBoards(Command command) const {
  auto data = std::make_shared<ImageData>();
  data->path = path;
  data->bytes = filled.bytes;
  data->wasHex = wasHex;
  data->warning = warning;
  if (command == Command::Verify && wasHex && filled.gapBytes() > 0)
    data->compareOnly = filled.fromRecord;
  return data;
}

ProductionImageLoad loadProductionImage(const std::string& path, ImageFormat format,
                                        unsigned fill) {
  ProductionImageLoad load;
  HexImage records;
  const LoadedImage loaded = loadImage(pathFromBytes(path), format, &records);
  if (!loaded) {
    load.error = utf8(loaded.error);
    load.binaryUnderHexName = loaded.binaryUnderHexName;
    return load;
  }
  auto image = std::make_shared<ProductionImage>();
  image->path = path;
  image->wasHex = loaded.wasHex;
  image->warning = utf8(loaded.warning);
  // The gaps get the run's fill, not the window's zero holes.
  image->filled = loaded.wasHex ? fillHexImage(records, static_cast<unsigned char>(fill))
                                : wholeImage(loaded.bytes);
  image->sums = imageChecksums(image->filled.bytes);
  load.image = std::move(image);
  return load;
}

std::string productionSeriesName(const ProductionSerial& serial) {
  if (!serial.listFile.empty()) return "list " + baseName(serial.listFile);
  return "from " + std::to_string(serial.start) + " step " + std::to_string(serial.step);
}

std::string jobSeriesName(const std::string& jobPath, const std::string& series) {
  return series.empty() ? baseName(jobPath) : series;
}

void addChecksums(BoardResult& result, const std::vector<unsigned char>& bytes) {
  const ImageChecksums sums = imageChecksums(bytes);
  result.crc32 = sums.crc32Text();
  result.byteSum = sums.byteSumText();
}

NumberFate ProductionRun::fateOf(bool passed, bool numberMaySitOnBoard) {
  if (passed) return NumberFate::UseUp;
  return numberMaySitOnBoard ? NumberFate::Leave : NumberFate::GiveBack;
}

bool ProductionRun::numberMaySitOnBoard(bool imageStarted, bool writeEnded, unsigned long written,
                                        std::size_t address, unsigned long progressStep) {
  if (!imageStarted) return false;
  if (writeEnded) return true;
  return address < written + progressStep;
}

std::shared_ptr<ProductionRun> ProductionRun::open(const ProductionSettings& settings,
                                                   std::shared_ptr<const ProductionImage> image,
                                                   ProductionOpen& opened) {
  auto p = std::make_shared<ProductionRun>();
  const auto fail = [&](int c, const std::string& e) {
    opened.code = c;
    opened.error = e;
    return nullptr;
  };
  p->settings = settings;
  p->image = std::move(image);
  p->host = hostName();
  p->user = userName();
  const ProductionSerial& serial = settings.serial;
  if (serial.enabled) {
    if (!p->image) return fail(kExitUsage, "serial numbers need an image to write");
    if (serial.size < kMinSerialSize || serial.size > kMaxSerialSize)
      return fail(kExitUsage, "a serial number takes 1 to 8 bytes");
    const std::uint64_t most = serialMaximum(serial.size, serial.format);
    if (!serial.listFile.empty() || !serial.listValues.empty()) {
      SerialList values;
      values.ok = true;
      values.values = serial.listValues;
      if (values.values.empty()) values = readSerialList(serial.listFile);
      if (!values.ok) return fail(kExitFile, values.error);
      for (std::uint64_t v : values.values) {
        const SerialBytes fits = encodeSerial(v, serial.size, serial.format);
        if (!fits.ok) return fail(kExitFile, shownName(serial.listFile) + ": " + fits.error);
      }
      p->list = values.values;
      p->series = {productionSeriesName(serial), 0, 1,
                   static_cast<std::int64_t>(p->list.size()) - 1};
      p->series.values = std::make_shared<const std::vector<std::uint64_t>>(p->list);
    } else {
      const SerialBytes fits = encodeSerial(serial.start, serial.size, serial.format);
      if (!fits.ok) return fail(kExitUsage, fits.error);
      // The records count numbers in a signed 64-bit column.
      constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
      if (serial.start > kLargest)
        return fail(kExitUsage,
                    "the records hold serial numbers up to " + std::to_string(kLargest));
      if (serial.step > kLargest)
        return fail(kExitUsage, "a serial number's step is at most " + std::to_string(kLargest));
      const std::uint64_t top = std::min<std::uint64_t>(most, kLargest);
      p->series = {productionSeriesName(serial), static_cast<std::int64_t>(serial.start),
                   static_cast<std::int64_t>(serial.step), static_cast<std::int64_t>(top)};
      p->series.usedUpNote =
          most > kLargest
              ? "(the records hold no larger number)"
              : "(a number above it does not fit " + std::to_string(serial.size) + " byte" +
                    (serial.size == 1 ? "" : "s") + " as " + serialFormatName(serial.format) + ")";
    }
    p->series.product = settings.product;
    if (!settings.seriesName.empty()) p->series.name = settings.seriesName;
    // Where the number goes is checked once, before any board starts.
    FilledImage probe = p->image->filled;
    const SerialBytes first =
        encodeSerial(p->list.empty() ? serial.start : p->list.front(), serial.size, serial.format);
    const SerialPlacement placed = placeSerial(probe, serial.address, first.bytes,
                                               flashOfChipAsked(settings.chip), serial.overwrite);
    if (!placed.ok) return fail(kExitFile, placed.error);
  }

  std::string journalOf;
  if (settings.store) {
    p->store = settings.store;
    journalOf = settings.records.empty() ? p->store->location() : settings.records;
  } else {
    OpenedStore store;
    if (!settings.records.empty()) {
      store = openRecordsStore(settings.records);
    } else if (settings.defaultRecords) {
      // Numbers that never repeat need somewhere to be kept.
      store = openDefaultRecordsStore();
      if (store) opened.notice = "Records: " + defaultRecordsPath();
    } else {
      return p;
    }
    if (!store) return fail(kExitFile, store.error);
    p->store = std::shared_ptr<RecordsStore>(std::move(store.store));
    journalOf = settings.records.empty() ? defaultRecordsPath() : settings.records;
  }
  p->journal = std::make_unique<RecordsJournal>(journalOf);
  // Records held locally by an earlier run on this database go in first.
  p->replayJournal();
  // A series of that name with other settings is refused before any board.
  if (serial.enabled) {
    const StoreResult checked = p->store->checkSeries(p->series);
    if (!checked) return fail(kExitFile, checked.error);
  }
  return p;
}

void ProductionRun::replayJournal() {
  if (!journal || !store) return;
  const RecordsJournal::Replay replayed = journal->replay(*store);
  if (!settings.tell) return;
  if (replayed.written > 0)
    settings.tell(std::to_string(replayed.written) + " record" +
                  (replayed.written == 1 ? "" : "s") + " held locally written to " +
                  store->location());
  if (replayed.left > 0)
    settings.tell(std::to_string(replayed.left) + " record" + (replayed.left == 1 ? "" : "s") +
                  " still held locally in " + journal->path() + ": " + replayed.error);
}

void ProductionRun::expectSlots(std::vector<int> slots) {
  std::sort(slots.begin(), slots.end());
  const std::lock_guard<std::mutex> lock(mutex);
  turns = std::move(slots);
}

void ProductionRun::waitTurn(int slot) {
  std::unique_lock<std::mutex> lock(mutex);
  if (std::find(turns.begin(), turns.end(), slot) == turns.end()) return;
  // A slot that never comes must not hold the others for long.
  turnMoved.wait_for(lock, std::chrono::seconds(10),
                     [&] { return turns.empty() || turns.front() == slot; });
}

void ProductionRun::endTurn(int slot) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = std::find(turns.begin(), turns.end(), slot);
    if (it == turns.end()) return;
    turns.erase(it);
  }
  turnMoved.notify_all();
}

std::string ProductionRun::takeHeldNote(int slot) {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto it = heldNotes.find(slot);
  if (it == heldNotes.end()) return std::string();
  std::string note = std::move(it->second);
  heldNotes.erase(it);
  return note;
}

StoreResult ProductionRun::takeNumber(SerialTicket& ticket) {
  return store->takeSerial(series, ticket);
}

StoreResult ProductionRun::markWriting(SerialTicket& ticket, const std::string& port) {
  return store->markWriting(ticket, port);
}

StoreResult ProductionRun::giveBack(const SerialTicket& ticket) {
  return store->releaseSerial(ticket);
}

StoreResult ProductionRun::settle(BoardRecord& record, const Board& board, NumberFate fate) {
  if (!board.hasTicket) return store->writeRecord(record, nullptr);
  // The record uses the number up (passed), gives it back (its bytes never
  // went out) or leaves it in doubt (they may have).
  SerialTicket ticket = board.ticket;
  ticket.bytesSent = fate != NumberFate::GiveBack;
  return store->writeRecord(record, &ticket);
}

bool ProductionRun::begin(BoardRequest& request, const std::string& adapterSerial, int& code,
                          std::string& error) {
  Board board;
  board.startMs = nowUtcMs();
  board.adapterSerial = adapterSerial;
  const ProductionSerial& serial = settings.serial;
  if (serial.enabled && request.command == Command::Write) {
    waitTurn(request.slot);
    StoreResult taken = takeNumber(board.ticket);
    endTurn(request.slot);
    if (!taken) {
      code = kExitFile;
      error = taken.error;
      return false;
    }
    const std::uint64_t value = series.valueAt(board.ticket.number);
    const SerialBytes bytes = encodeSerial(value, serial.size, serial.format);
    FilledImage own = image->filled;
    SerialPlacement placed;
    if (bytes.ok)
      placed = placeSerial(own, serial.address, bytes.bytes, flashOfChipAsked(settings.chip),
                           serial.overwrite);
    if (!bytes.ok || !placed.ok) {
      giveBack(board.ticket);
      code = kExitFile;
      error = bytes.ok ? placed.error : bytes.error;
      return false;
    }
    auto copy =
        request.image ? std::make_shared<ImageData>(*request.image) : std::make_shared<ImageData>();
    if (!request.image) copy->path = image->path;
    copy->bytes = std::move(own.bytes);
    request.image = std::move(copy);
    board.hasTicket = true;
    board.serialValue = std::to_string(value);
    request.serialText = board.serialValue;
    request.serialReused = board.ticket.reused;
    const int slot = request.slot;
    const std::string port = request.port.device;
    request.beforeImage = [this, slot, port](std::string& why) {
      return imageGoesOut(slot, port, why);
    };
  }
  if (request.image)
    board.boardCrc = imageCrc32(request.image->bytes.data(), request.image->bytes.size());
  const std::lock_guard<std::mutex> lock(mutex);
  boards[request.slot] = std::move(board);
  return true;
}

bool ProductionRun::imageGoesOut(int slot, const std::string& port, std::string& error) {
  SerialTicket ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto at = boards.find(slot);
    if (at == boards.end() || !at->second.hasTicket || at->second.ticket.writing) return true;
    ticket = at->second.ticket;
  }
  const StoreResult marked = markWriting(ticket, port);
  const std::lock_guard<std::mutex> lock(mutex);
  Board& board = boards[slot];
  if (!marked) {
    // Nothing of the image went out: the number stays the board's to give back.
    board.markError = "serial number " + ticket.value +
                      " could not be marked as being written, so the board was not "
                      "programmed: " +
                      marked.error;
    error = board.markError;
    return false;
  }
  board.ticket = ticket;
  board.ticket.writing = true;
  board.writeBegan = true;
  return true;
}

void ProductionRun::progress(const BoardRequest& request, Stage phase, unsigned long done,
                             unsigned long total) {
  const std::lock_guard<std::mutex> lock(mutex);
  Board& board = boards[request.slot];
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
  if (phase == Stage::Write) {
    board.writeDone = std::max(board.writeDone, done);
    board.writeEnded = board.writeEnded || done >= total;
  }
  if (done >= total) {
    board.steps.push_back({name, true, now - board.stepStartMs});
    board.inStep = false;
    board.lastEndMs = now;
  }
}

BoardResult ProductionRun::finish(const BoardRequest& request, const BoardResult& result) {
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
  record.host = host;
  record.user = user;
  record.version = ZELM_VERSION;
  record.command = settings.commandText;
  record.port = request.port.device;
  record.adapterSerial = board.adapterSerial;
  record.chip = result.chip.name;
  if (result.chip.detected)
    record.signature = hex2(result.chip.signature[0]) + " " + hex2(result.chip.signature[1]);
  if (request.image) {
    record.fileName = baseName(request.image->path);
    if (image) {
      record.fileSize = static_cast<std::int64_t>(image->sums.size);
      record.imageCrc32 = image->sums.crc32;
      record.imageSha256 = image->sums.sha256Text();
    }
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
  record.lot = settings.lot;
  record.workOrder = settings.workOrder;
  record.operatorName = settings.operatorName;
  // The write tells its progress every row of bytes; a row and more of
  // margin for the byte under way.
  const bool onBoard =
      numberMaySitOnBoard(board.writeBegan, board.writeEnded || result.verified, board.writeDone,
                          settings.serial.address, EchoBlocks::kRowLength + 6);
  // A record held locally waits no longer than the next board.
  if (journal && journal->held() > 0) replayJournal();
  const StoreResult written = settle(record, board, fateOf(record.passed, onBoard));
  if (!written && record.passed && journal) {
    // A passed board keeps its record, and its number stays off every other board.
    SerialTicket ticket = board.ticket;
    ticket.bytesSent = true;
    std::string why;
    if (journal->hold(record, board.hasTicket ? &ticket : nullptr, why)) {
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
  }
  return shown;
}

class ProductionRun::Reporter : public BoardReporter {
 public:
  Reporter(ProductionRun& production, BoardReporter& inner)
      : production(production), inner(inner) {}
  void started(const BoardRequest& request) override { inner.started(request); }
  void note(const BoardRequest& request, bool verbose, const std::string& text) override {
    inner.note(request, verbose, text);
  }
  void progress(const BoardRequest& request, Stage phase, unsigned long done,
                unsigned long total) override {
    production.progress(request, phase, done, total);
    inner.progress(request, phase, done, total);
  }
  void finished(const BoardRequest& request, const BoardResult& result) override {
    const BoardResult shown = production.finish(request, result);
    if (production.settings.heldAsNote) {
      const std::string held = production.takeHeldNote(request.slot);
      if (!held.empty()) inner.note(request, false, production.settings.notePrefix + held);
    }
    inner.finished(request, shown);
  }

 private:
  ProductionRun& production;
  BoardReporter& inner;
};

std::unique_ptr<BoardReporter> ProductionRun::wrap(BoardReporter& inner) {
  return std::make_unique<Reporter>(*this, inner);
}
