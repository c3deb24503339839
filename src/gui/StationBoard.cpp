// SPDX-License-Identifier: GPL-3.0-or-later
// The station's workers on the board runner. The runner's header is seen
// here only, so that its home can move without touching the window.
#include "StationBoard.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "BoardRunner.h"
#include "Dravik.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "GangPorts.h"
#include "GangTable.h"
#include "HexReader.h"
#include "ImageFile.h"
#include "PortList.h"
#include "PortName.h"
#include "ProductionFiles.h"
#include "RecordsJournal.h"
#include "SerialNumber.h"
#include "SerialWatch.h"
#include "SimulatedLink.h"
#include "ZelmProgrammer.h"

#ifndef ZELM_VERSION
#define ZELM_VERSION "1.0.0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

std::string utcNow() {
  const time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Detections in a row that must find a chip before a placed board counts,
// as the gang's --repeat: a board still being pressed in is not programmed.
constexpr int kPlacedDetections = 2;
constexpr int kDetectPeriodMs = 300;
// A board taken away is looked for without rest: a swap that leaves the
// socket empty for 50 ms must be seen, or the new board stays unprogrammed.
constexpr int kGonePeriodMs = 10;

}  // namespace

bool loadStationImage(const std::string& path, StationJob& job, std::string& error) {
  const LoadedImage loaded = loadImage(pathFromBytes(path));
  if (!loaded) {
    error = utf8(loaded.error);
    return false;
  }
  if (loaded.bytes.empty()) {
    error = shownName(path) + " holds no bytes to write";
    return false;
  }
  FilledImage image;
  if (loaded.wasHex) {
    // The gaps get the job's fill, not the window's zero holes.
    std::string text;
    if (!readWholeFile(path, 64u << 20, text, error)) return false;
    const HexImage hex = parseIntelHex(text.data(), text.size());
    if (!hex.ok) {
      error = "HEX error in " + shownName(path) + " " + hex.error;
      return false;
    }
    image = fillHexImage(hex, static_cast<unsigned char>(job.fill));
  } else {
    image = wholeImage(loaded.bytes);
  }
  job.imagePath = path;
  job.image = std::move(image);
  job.sums = imageChecksums(job.image.bytes);
  return true;
}

bool loadStationJob(const std::string& path, StationJob& out, std::string& error) {
  const JobFileResult read = readJobFile(path);
  if (!read.ok) {
    error = read.error;
    return false;
  }
  const Job& job = read.job;
  const JobImageCheck check = checkJobImage(job, path);
  if (!check.ok) {
    error = check.error;
    return false;
  }
  StationJob s;
  s.fill = job.fill;
  if (!loadStationImage(check.path, s, error)) return false;
  s.chip = job.chip == "auto" ? std::string() : job.chip;
  s.lock = job.lock;
  s.serial = job.serial;
  if (s.serial.enabled && !s.serial.list.empty()) {
    const SerialList list = readSerialList(jobRelativePath(path, s.serial.list));
    if (!list.ok) {
      error = list.error;
      return false;
    }
    s.serialList = list.values;
  }
  s.series = job.serial.series.empty() ? baseName(path) : job.serial.series;
  s.product = job.product;
  if (job.records.empty())
    s.records = defaultRecordsPath();
  else
    s.records = isPostgresUrl(job.records) ? job.records : jobRelativePath(path, job.records);
  for (const std::string& p : job.ports) s.ports.push_back(p);
  if (!job.portsFile.empty()) {
    std::vector<std::string> names;
    if (!readPortsFile(jobRelativePath(path, job.portsFile), names, error)) return false;
    s.ports.insert(s.ports.end(), names.begin(), names.end());
  }
  s.jobFile = path;
  out = std::move(s);
  return true;
}

// What a board's run leaves in the tile's slot; every call on the board's thread.
class StationReporter : public BoardReporter {
 public:
  explicit StationReporter(StationWorker& worker) : worker(worker) {}
  void started(const BoardRequest&) override {
    const std::lock_guard<std::mutex> lock(worker.mutex);
    worker.state.stage = "Detecting";
    worker.state.done = worker.state.total = 0;
    ++worker.state.version;
  }
  // "Detected AT89S52 (Atmel), ...": the chip shows before the board ends.
  void note(const BoardRequest&, bool, const std::string& text) override {
    const std::string head = "Detected AT";
    if (text.rfind(head, 0) != 0) return;
    const std::size_t end = text.find(' ', head.size());
    const std::lock_guard<std::mutex> lock(worker.mutex);
    worker.state.chip =
        text.substr(head.size(), end == std::string::npos ? end : end - head.size());
    ++worker.state.version;
  }
  void progress(const BoardRequest&, Phase phase, unsigned long done,
                unsigned long total) override {
    const std::lock_guard<std::mutex> lock(worker.mutex);
    worker.state.stage = stageLabel(phase);
    worker.state.done = done;
    worker.state.total = total;
    ++worker.state.version;
  }
  void finished(const BoardRequest&, const BoardResult&) override {}

 private:
  StationWorker& worker;
};

struct StationWorker::Run {
  Run() { probe.setLogFile(wxString()); }
  std::shared_ptr<BoardStop> stop = std::make_shared<BoardStop>();
  std::shared_ptr<Link> link;  // kept between boards: Auto, and sim: for its chip
  ZelmProgrammer probe;
};

StationWorker::StationWorker(std::string port, int slot) : portName(std::move(port)), slot(slot) {}

StationWorker::~StationWorker() {
  stop();
  join();
}

bool StationWorker::validPort(const std::string& port, std::string& error) {
  PortSpec parsed;
  return parsePortName(port, parsed, error);
}

bool StationWorker::busy() const { return working.load(); }

void StationWorker::stop() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (current) current->stop->request();
}

void StationWorker::join() {
  if (thread.joinable()) thread.join();
}

unsigned StationWorker::version() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return state.version;
}

TileSnapshot StationWorker::take() {
  const std::lock_guard<std::mutex> lock(mutex);
  TileSnapshot copy = state;
  state.finished.clear();
  // The clock runs on while the board does.
  if (state.boardActive)
    copy.elapsed = std::chrono::duration<double>(Clock::now() - boardStart).count();
  return copy;
}

void StationWorker::start(std::shared_ptr<const StationJob> job,
                          std::shared_ptr<RecordsStore> store, bool autoMode) {
  if (working.load()) return;
  join();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    auto run = std::make_unique<Run>();
    // The sim's chip lives in its link: the same one serves every start.
    if (current && current->link && zelmsim::isSimulatedPort(portName)) run->link = current->link;
    current = std::move(run);
    state.running = true;
    state.stage = autoMode ? "Waiting for a board" : "Starting";
    ++state.version;
  }
  working.store(true);
  thread = std::thread([this, job, store, autoMode] { run(job, store, autoMode); });
}

SerialSeries stationSeries(const StationJob& job) {
  SerialSeries series;
  series.name = job.series;
  series.product = job.product;
  if (job.serialList.empty()) {
    series.start = job.serial.start;
    series.step = job.serial.step;
  } else {
    series.start = 0;
    series.step = 1;
    series.last = static_cast<std::int64_t>(job.serialList.size()) - 1;
    series.values = std::make_shared<const std::vector<std::uint64_t>>(job.serialList);
  }
  return series;
}

namespace {

// One board with its serial number and record; `request` is the worker's.
BoardOutcome programBoard(BoardRequest& request, const StationJob& job, RecordsStore* store,
                          const std::string& adapterSerial, BoardReporter& reporter,
                          std::string& serialShown) {
  BoardOutcome outcome;
  auto image = std::make_shared<ImageData>();
  image->path = job.imagePath;
  FilledImage copy = job.image;

  SerialTicket ticket;
  bool haveTicket = false;
  std::string serialValue;
  BoardResult result;
  const Clock::time_point start = Clock::now();
  if (job.serial.enabled && store) {
    const SerialSeries series = stationSeries(job);
    const StoreResult took = store->takeSerial(series, ticket);
    if (!took) {
      result.code = kExitFile;
      result.error = took.error;
    } else {
      haveTicket = true;
      const std::uint64_t value = series.valueAt(ticket.number);
      serialValue = std::to_string(value);
      serialShown = serialValue;
      const SerialBytes bytes = encodeSerial(value, job.serial.size, job.serial.format);
      SerialPlacement placed;
      if (bytes.ok)
        placed = placeSerial(copy, job.serial.address, bytes.bytes, flashOfChipAsked(job.chip),
                             job.serial.overwrite);
      if (!bytes.ok || !placed.ok) {
        result.code = kExitFile;
        result.error = bytes.ok ? placed.error : bytes.error;
      }
    }
  }
  if (result.error.empty()) {
    image->bytes = copy.bytes;
    request.image = image;
    if (haveTicket) {
      // The number is marked as being written before the image goes out.
      SerialWatch watch(reporter, *store, ticket, job.serial.address);
      result = runBoard(request, watch);
      ticket.bytesSent = watch.bytesSent(result);
      if (!watch.markError.empty()) {
        result.code = kExitFile;
        result.error = watch.markError;
      }
    } else {
      result = runBoard(request, reporter);
    }
    const ImageChecksums sums = imageChecksums(copy.bytes);
    outcome.crc32 = sums.crc32Text();
    outcome.byteSum = sums.byteSumText();
  } else {
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  // A pass is a board written, verified, and its lock read back when asked for.
  outcome.pass = result.ok() && result.verified;
  outcome.stopped = result.code == kExitStopped;
  // The window has a Chip box, not the command line's --chip.
  const std::string flag = " asked for with --chip";
  const std::size_t at = result.error.find(flag);
  if (at != std::string::npos) result.error.replace(at, flag.size(), " chosen in Chip");
  if (result.ok() && !result.verified) {
    result.code = kExitVerify;
    result.error = "The board was not verified";
  }

  if (store) {
    BoardRecord record;
    record.timeMs = nowUtcMs();
    record.host = hostName();
    record.user = userName();
    record.version = ZELM_VERSION;
    record.command = "station";
    record.port = request.port.device;
    record.adapterSerial = adapterSerial;
    record.chip = result.chip.name;
    char signature[8];
    std::snprintf(signature, sizeof signature, "%02X %02X", result.chip.signature[0],
                  result.chip.signature[1]);
    record.signature = result.chip.detected ? signature : "";
    record.fileName = job.imagePath;
    record.fileSize = static_cast<std::int64_t>(job.image.bytes.size());
    record.imageCrc32 = job.sums.crc32;
    record.imageSha256 = job.sums.sha256Text();
    record.boardCrc32 = imageCrc32(copy.bytes.data(), copy.bytes.size());
    record.serialValue = serialValue;
    record.passed = outcome.pass;
    record.exitCode = result.code;
    record.error = result.error;
    record.lot = job.lot;
    record.workOrder = job.workOrder;
    record.operatorName = job.operatorName;
    if (!outcome.pass)
      record.failure = outcome.stopped ? "stopped" : result.chip.detected ? "program" : "detect";
    const StoreResult written = store->writeRecord(record, haveTicket ? &ticket : nullptr);
    RecordsJournal journal(store->location());
    std::string why;
    if (!written && outcome.pass && journal.hold(record, haveTicket ? &ticket : nullptr, why)) {
      // A passed board keeps its record, held locally until the database takes it.
      outcome.error = "record held locally in " + journal.path() + ": " + written.error;
    } else if (!written) {
      // A board whose record is lost is not counted as done.
      if (outcome.pass) {
        outcome.pass = false;
        result.code = kExitFile;
        result.error = written.error + (why.empty() ? "" : "; and " + why);
      }
      // A number never sent goes back; one being written stays in doubt.
      if (haveTicket) store->releaseSerial(ticket);
    } else if (journal.held() > 0) {
      journal.replay(*store);
    }
  }

  GangRow row;
  row.code = result.code;
  row.error = result.error;
  row.stoppedByFailFast = outcome.stopped;
  outcome.code = result.code;
  outcome.result = resultText(row);
  outcome.error = result.error;
  outcome.chip = result.chip.name;
  outcome.serialText = serialValue;
  outcome.seconds = result.seconds;
  outcome.bytes = result.bytes;
  outcome.finishedAt = utcNow();
  outcome.lot = job.lot;
  outcome.workOrder = job.workOrder;
  outcome.operatorName = job.operatorName;
  outcome.started = start;
  outcome.ended = Clock::now();
  return outcome;
}

using Presence = BoardPresence;

}  // namespace

void StationWorker::run(std::shared_ptr<const StationJob> job, std::shared_ptr<RecordsStore> store,
                        bool autoMode) {
  Run& r = *current;
  StationReporter reporter(*this);
  BoardRequest request;
  request.command = Command::Write;
  std::string error;
  parsePortName(portName, request.port, error);
  request.slot = slot;
  request.chip = job->chip;
  request.lockMode = job->lock;
  request.verify = true;
  request.logFile.clear();
  request.stop = r.stop;

  auto setStage = [this](const std::string& stage) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (state.stage != stage) {
      state.stage = stage;
      ++state.version;
    }
  };
  auto ensureLink = [&](std::string& why) -> bool {
    if (r.link) return true;
    ZelmProgrammer opener;
    opener.setLogFile(wxString());
    PortOpening opened = openBoardPort(request.port, opener);
    r.link = std::move(opened.link);
    why = opened.failure;
    if (r.link) r.probe.setLink(r.link);
    return r.link != nullptr;
  };
  auto probe = [&](std::string& why) { return probeBoard(r.probe, why); };
  // Until a chip is found (twice in a row), or none; false when stopped.
  auto waitFor = [&](bool chip) {
    int inARow = 0;
    const int needed = chip ? kPlacedDetections : 1;
    Clock::time_point next = Clock::now();
    while (!r.stop->requested()) {
      std::string why;
      if (!ensureLink(why)) {
        setStage("Cannot open the port; trying again: " + why);
        inARow = 0;
      } else {
        const Presence found = probe(why);
        if (found == Presence::Lost) {
          setStage("Adapter lost; trying again: " + why);
          if (!zelmsim::isSimulatedPort(portName)) {
            r.probe.closePort();
            r.link.reset();
          }
          inARow = 0;
        } else if ((found == Presence::Chip) == chip) {
          if (++inARow >= needed) {
            if (!chip) {
              const std::lock_guard<std::mutex> lock(mutex);
              ++state.takenAway;
              state.stage = "Waiting for a board";
              ++state.version;
            }
            return true;
          }
        } else {
          inARow = 0;
          setStage(chip ? "Waiting for a board" : "Take the board away");
        }
      }
      next += std::chrono::milliseconds(chip ? kDetectPeriodMs : kGonePeriodMs);
      if (next < Clock::now()) next = Clock::now();
      while (!r.stop->requested() && Clock::now() < next)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(20), next - Clock::now()));
    }
    return false;
  };

  auto one = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      state.boardActive = true;
      state.serialText.clear();
      state.chip.clear();
      state.elapsed = 0;
      boardStart = Clock::now();
      ++state.version;
    }
    std::string serialShown;
    const Clock::time_point began = boardStart;
    // The serial number shows as soon as it is taken.
    struct Shown : BoardReporter {
      StationReporter& inner;
      StationWorker& worker;
      const std::string& serial;
      Clock::time_point began;
      Shown(StationReporter& inner, StationWorker& worker, const std::string& serial,
            Clock::time_point began)
          : inner(inner), worker(worker), serial(serial), began(began) {}
      void started(const BoardRequest& q) override {
        {
          const std::lock_guard<std::mutex> lock(worker.mutex);
          worker.state.serialText = serial;
        }
        inner.started(q);
      }
      void note(const BoardRequest& q, bool verbose, const std::string& text) override {
        inner.note(q, verbose, text);
      }
      void progress(const BoardRequest& q, Phase p, unsigned long d, unsigned long t) override {
        inner.progress(q, p, d, t);
      }
      void finished(const BoardRequest&, const BoardResult&) override {}
    } shown(reporter, *this, serialShown, began);
    BoardOutcome outcome =
        programBoard(request, *job, store.get(), adapterSerial, shown, serialShown);
    const std::lock_guard<std::mutex> lock(mutex);
    state.boardActive = false;
    state.elapsed = outcome.seconds;
    state.chip = outcome.chip;
    state.serialText = outcome.serialText;
    state.stage = outcome.pass ? "Done" : "Failed";
    state.finished.push_back(std::move(outcome));
    ++state.version;
  };

  if (!autoMode) {
    // sim: keeps its chip across starts; a real port is opened for the board.
    if (zelmsim::isSimulatedPort(portName)) {
      std::string why;
      ensureLink(why);
    }
    request.link = r.link;
    one();
  } else {
    while (waitFor(true)) {
      request.link = r.link;
      one();
      if (r.stop->requested() || !waitFor(false)) break;
    }
  }
  if (!zelmsim::isSimulatedPort(portName)) {
    r.probe.closePort();
    r.link.reset();
  }
  const std::lock_guard<std::mutex> lock(mutex);
  state.running = false;
  if (r.stop->requested() && state.stage.rfind("Waiting", 0) == 0) state.stage = "Stopped";
  if (autoMode && r.stop->requested() && state.stage.rfind("Take", 0) == 0) state.stage = "Stopped";
  ++state.version;
  working.store(false);
}

std::vector<StationPort> stationAdapterPorts() {
  std::vector<StationPort> ports;
  for (const SerialPortInfo& info : listAdapterPorts()) ports.push_back({info.device, info.serial});
  return ports;
}

std::string stationAdapterSerial(const std::string& port) {
  PortSpec parsed;
  std::string error;
  if (!parsePortName(port, parsed, error)) return {};
  const std::vector<std::string> serials = adapterSerials({parsed});
  return serials.empty() ? std::string() : serials.front();
}

std::string stationShortPort(const std::string& port) {
  PortSpec parsed;
  std::string error;
  if (!parsePortName(port, parsed, error)) return port;
  return shortPortName(parsed);
}

bool writeStationReport(const std::string& file, const std::vector<StationReportRow>& rows,
                        std::string& error) {
  std::vector<GangRow> table;
  for (const StationReportRow& r : rows) {
    GangRow row;
    row.slot = r.slot;
    row.port = r.port;
    row.shortPort = stationShortPort(r.port);
    row.serial = r.serial;
    row.chip = r.outcome.chip;
    row.code = r.outcome.code;
    row.error = r.outcome.error;
    row.bytes = r.outcome.bytes;
    row.seconds = r.outcome.seconds;
    row.finishedAt = r.outcome.finishedAt;
    // A board the operator stopped is no failure: "stopped", as the gang says it.
    row.stoppedByFailFast = r.outcome.stopped;
    row.lot = r.outcome.lot;
    row.workOrder = r.outcome.workOrder;
    row.operatorName = r.outcome.operatorName;
    // With numbers, the gang's columns: the board's CRC-32, sum and number.
    row.crc32 = r.outcome.crc32;
    row.byteSum = r.outcome.byteSum;
    row.number = r.outcome.serialText;
    table.push_back(row);
  }
  return writeReport(file, table, error);
}
