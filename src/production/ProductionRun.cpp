// SPDX-License-Identifier: GPL-3.0-or-later
// Serial numbers, records and checksums around the boards of a run.
#include "ProductionRun.h"

#include <algorithm>
#include <cstdio>

#include "EchoBlocks.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "HexReader.h"

#ifndef ZELM_VERSION
#define ZELM_VERSION "unknown"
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
  p->image = image;
  p->host = hostName();
  p->user = userName();
  const ProductionSerial& serial = settings.serial;
  if (serial.enabled) {
    if (!image) return fail(kExitUsage, "serial numbers need an image to write");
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
    } else {
      const SerialBytes fits = encodeSerial(serial.start, serial.size, serial.format);
      if (!fits.ok) return fail(kExitUsage, fits.error);
      const std::uint64_t top = std::min<std::uint64_t>(most, INT64_MAX);
      p->series = {productionSeriesName(serial), static_cast<std::int64_t>(serial.start),
                   static_cast<std::int64_t>(serial.step), static_cast<std::int64_t>(top)};
    }
    if (!settings.seriesName.empty()) p->series.name = settings.seriesName;
    // Where the number goes is checked once, before any board starts.
    FilledImage probe = image->filled;
    const SerialBytes first =
        encodeSerial(p->list.empty() ? serial.start : p->list.front(), serial.size, serial.format);
    const SerialPlacement placed = placeSerial(probe, serial.address, first.bytes,
                                               flashOfChipAsked(settings.chip), serial.overwrite);
    if (!placed.ok) return fail(kExitFile, placed.error);
  }

  if (settings.store) {
    p->store = settings.store;
    return p;
  }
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
  return p;
}

StoreResult ProductionRun::takeNumber(SerialTicket& ticket) {
  return store->takeSerial(series, ticket);
}

StoreResult ProductionRun::markWriting(const SerialTicket&) {
  // The store keeps no state between taken and settled yet: the number stays
  // reserved by this process until its board's record settles it.
  return StoreResult();
}

StoreResult ProductionRun::giveBack(const SerialTicket& ticket) {
  return store->releaseSerial(ticket);
}

StoreResult ProductionRun::settle(BoardRecord& record, const Board& board, NumberFate fate) {
  if (!board.hasTicket) return store->writeRecord(record, nullptr);
  switch (fate) {
    case NumberFate::UseUp:
    case NumberFate::GiveBack:
      break;
    case NumberFate::Leave:
      // The board may hold the number; until the store can keep a number in
      // doubt, its failed record gives it back as every failed board's does.
      break;
  }
  return store->writeRecord(record, &board.ticket);
}

bool ProductionRun::begin(BoardRequest& request, const std::string& adapterSerial, int& code,
                          std::string& error) {
  Board board;
  board.startMs = nowUtcMs();
  board.adapterSerial = adapterSerial;
  const ProductionSerial& serial = settings.serial;
  if (serial.enabled && request.command == Command::Write) {
    StoreResult taken = takeNumber(board.ticket);
    if (!taken) {
      code = kExitFile;
      error = taken.error;
      return false;
    }
    const std::uint64_t value = list.empty() ? static_cast<std::uint64_t>(board.ticket.number)
                                             : list[static_cast<std::size_t>(board.ticket.number)];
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
    request.beforeImage = [this, slot](std::string& why) { return imageGoesOut(slot, why); };
  }
  if (request.image)
    board.boardCrc = imageCrc32(request.image->bytes.data(), request.image->bytes.size());
  const std::lock_guard<std::mutex> lock(mutex);
  boards[request.slot] = std::move(board);
  return true;
}

bool ProductionRun::imageGoesOut(int slot, std::string& error) {
  SerialTicket ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto at = boards.find(slot);
    if (at == boards.end() || !at->second.hasTicket) return true;
    ticket = at->second.ticket;
  }
  const StoreResult marked = markWriting(ticket);
  if (!marked) {
    error = marked.error;
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex);
  boards[slot].writeBegan = true;
  return true;
}

void ProductionRun::progress(const BoardRequest& request, Phase phase, unsigned long done,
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
  if (phase == Phase::Write) {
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
  record.passed = result.ok();
  record.failure = failure;
  record.exitCode = result.code;
  record.error = result.error;
  record.steps = board.steps;
  record.lot = settings.lot;
  record.workOrder = settings.workOrder;
  record.operatorName = settings.operatorName;
  const bool onBoard = numberMaySitOnBoard(board.writeBegan, board.writeEnded, board.writeDone,
                                           settings.serial.address, EchoBlocks::kRowLength);
  const StoreResult written = settle(record, board, fateOf(result.ok(), onBoard));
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
  void progress(const BoardRequest& request, Phase phase, unsigned long done,
                unsigned long total) override {
    production.progress(request, phase, done, total);
    inner.progress(request, phase, done, total);
  }
  void finished(const BoardRequest& request, const BoardResult& result) override {
    inner.finished(request, production.finish(request, result));
  }

 private:
  ProductionRun& production;
  BoardReporter& inner;
};

std::unique_ptr<BoardReporter> ProductionRun::wrap(BoardReporter& inner) {
  return std::make_unique<Reporter>(*this, inner);
}
