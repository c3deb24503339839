// SPDX-License-Identifier: GPL-3.0-or-later
// The station's workers on the board runner: each its thread and its tile's
// state; the boards' numbers and records are the production run's.
#include "StationWorker.h"

#include <chrono>

#include "AdapterPortInfo.h"
#include "BoardRunner.h"
#include "BoardWatcher.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "PortName.h"
#include "ProductionRun.h"
#include "RunPorts.h"
#include "RunReport.h"
#include "SerialNumber.h"
#include "SimulatedLink.h"

namespace {

using Clock = std::chrono::steady_clock;

// A board taken away is looked for without rest: a swap that leaves the
// socket empty for 50 ms must be seen, or the new board stays unprogrammed.
constexpr int kGonePeriodMs = 10;

}  // namespace

bool loadStationImage(const std::string& path, StationJob& job, std::string& error) {
  const ProductionImageLoad load = loadProductionImage(path, ImageFormat::Auto, job.fill);
  if (!load) {
    error = load.error;
    return false;
  }
  if (load.image->filled.bytes.empty()) {
    error = shownName(path) + " holds no bytes to write";
    return false;
  }
  job.imagePath = path;
  job.image = load.image->filled;
  job.sums = load.image->sums;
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
  s.series = jobSeriesName(path, job.serial.series);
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
    worker.changed();
  }
  // "Detected AT89S52 (Atmel), ...": the chip shows before the board ends.
  void note(const BoardRequest&, bool, const std::string& text) override {
    const std::string head = "Detected AT";
    if (text.rfind(head, 0) != 0) return;
    const std::size_t end = text.find(' ', head.size());
    const std::lock_guard<std::mutex> lock(worker.mutex);
    worker.state.chip =
        text.substr(head.size(), end == std::string::npos ? end : end - head.size());
    worker.changed();
  }
  void progress(const BoardRequest&, Stage phase, unsigned long done,
                unsigned long total) override {
    const std::lock_guard<std::mutex> lock(worker.mutex);
    worker.state.stage = stageLabel(phase);
    worker.state.done = done;
    worker.state.total = total;
    worker.changed();
  }
  void finished(const BoardRequest&, const BoardResult&) override {}

 private:
  StationWorker& worker;
};

bool openStationRun(StationJob& job, std::shared_ptr<RecordsStore> store, std::string& error) {
  auto image = std::make_shared<ProductionImage>();
  image->path = job.imagePath;
  image->filled = job.image;
  image->sums = job.sums;
  ProductionSettings settings;
  settings.command = Command::Write;
  settings.chip = job.chip;
  settings.commandText = "station";
  settings.lot = job.lot;
  settings.workOrder = job.workOrder;
  settings.operatorName = job.operatorName;
  settings.product = job.product;
  // A passed board whose record is held locally says so in its outcome.
  settings.heldAsNote = false;
  settings.store = std::move(store);
  if (job.serial.enabled && settings.store) {
    ProductionSerial& serial = settings.serial;
    serial.enabled = true;
    serial.start = static_cast<std::uint64_t>(job.serial.start);
    serial.step = static_cast<std::uint64_t>(job.serial.step);
    serial.listFile = job.serial.list;
    serial.listValues = job.serialList;
    serial.address = job.serial.address;
    serial.size = job.serial.size;
    serial.format = job.serial.format;
    serial.overwrite = job.serial.overwrite;
    settings.seriesName = job.series;
  }
  ProductionOpen opened;
  job.production = ProductionRun::open(settings, std::move(image), opened);
  error = opened.error;
  return job.production != nullptr;
}

struct StationWorker::Run {
  std::shared_ptr<BoardStop> stop = std::make_shared<BoardStop>();
  // The adapter between boards (Auto), and sim: for its chip, kept between starts.
  std::unique_ptr<BoardWatcher> watcher;
};

StationWorker::StationWorker(std::string port, int slot) : portName(std::move(port)), slot(slot) {
  std::string error;
  parsePortName(portName, parsedPort, error);
}

StationWorker::StationWorker(PortSpec port, int slot)
    : portName(port.given), parsedPort(std::move(port)), slot(slot) {}

StationWorker::~StationWorker() {
  stop();
  join();
}

std::string StationWorker::shortPort() const { return shortPortName(parsedPort); }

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
    run->watcher = std::make_unique<BoardWatcher>(parsedPort);
    if (parsedPort.kind == PortSpec::Simulated) run->watcher->keepLinkWhenLost();
    // The sim's chip lives in its link: the same one serves every start.
    if (current && current->watcher && current->watcher->link() &&
        parsedPort.kind == PortSpec::Simulated)
      run->watcher->adopt(current->watcher->link());
    current = std::move(run);
    state.running = true;
    state.stage = autoMode ? "Waiting for a board" : "Starting";
    // The last board's number goes with its result: a returned one may be
    // another tile's board's by now.
    state.serialText.clear();
    changed();
  }
  working.store(true);
  thread = std::thread([this, job = std::move(job), store = std::move(store), autoMode] {
    run(job, store, autoMode);
  });
}

namespace {

// Hears the board for the tile, and keeps the result as the run showed it.
struct TileReporter : BoardReporter {
  TileReporter(BoardReporter& inner, std::mutex& mutex, std::string& tileSerial)
      : inner(inner), mutex(mutex), tileSerial(tileSerial) {}
  void started(const BoardRequest& q) override {
    {
      // The serial number shows as soon as it is taken.
      const std::lock_guard<std::mutex> lock(mutex);
      tileSerial = q.serialText;
    }
    inner.started(q);
  }
  void note(const BoardRequest& q, bool verbose, const std::string& text) override {
    inner.note(q, verbose, text);
  }
  void progress(const BoardRequest& q, Stage p, unsigned long d, unsigned long t) override {
    inner.progress(q, p, d, t);
  }
  void finished(const BoardRequest&, const BoardResult& result) override { shown = result; }
  BoardReporter& inner;
  std::mutex& mutex;
  std::string& tileSerial;
  BoardResult shown;
};

// One board through the production run; `request` is the worker's.
BoardOutcome programBoard(const BoardRequest& request, const StationJob& job,
                          ProductionRun& production, const std::string& adapterSerial,
                          TileReporter& reporter) {
  BoardOutcome outcome;
  BoardRequest board = request;
  BoardResult result;
  std::string held;
  int code = 0;
  std::string error;
  const Clock::time_point start = Clock::now();
  if (production.begin(board, adapterSerial, code, error)) {
    const std::unique_ptr<BoardReporter> recorded = production.wrap(reporter);
    const BoardResult ran = runBoard(board, *recorded);
    result = reporter.shown;
    result.seconds = ran.seconds;
    held = production.takeHeldNote(board.slot);
  } else {
    result.code = code;
    result.error = error;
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
  BoardRow row;
  row.code = result.code;
  row.error = result.error;
  row.stoppedByFailFast = outcome.stopped;
  outcome.code = result.code;
  outcome.result = resultText(row);
  outcome.error = held.empty() ? result.error : held;
  outcome.chip = result.chip.name;
  outcome.serialText = board.serialText;
  // The board's image (its number in it), as the run showed it.
  outcome.crc32 = result.crc32;
  outcome.byteSum = result.byteSum;
  outcome.seconds = result.seconds;
  outcome.bytes = result.bytes;
  outcome.finishedAt = reportTime();
  outcome.lot = job.lot;
  outcome.workOrder = job.workOrder;
  outcome.operatorName = job.operatorName;
  outcome.started = start;
  outcome.ended = Clock::now();
  return outcome;
}

}  // namespace

void StationWorker::run(std::shared_ptr<const StationJob> job, std::shared_ptr<RecordsStore> store,
                        bool autoMode) {
  Run& r = *current;
  BoardWatcher& watcher = *r.watcher;
  StationReporter reporter(*this);
  std::shared_ptr<ProductionRun> production = job->production;
  std::string openError;
  if (!production) {
    StationJob own = *job;
    if (openStationRun(own, std::move(store), openError)) production = own.production;
  }
  BoardRequest request;
  request.command = Command::Write;
  request.port = parsedPort;
  request.slot = slot;
  request.chip = job->chip;
  request.lockMode = job->lock;
  request.verify = true;
  request.logFile.clear();
  request.stop = r.stop;
  if (production) request.image = production->sourceImage()->forBoards(Command::Write);

  auto setStage = [this](const std::string& stage) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (state.stage != stage) {
      state.stage = stage;
      changed();
    }
  };
  const auto listener = [&](BoardWatcher::Event event, const std::string& why) {
    switch (event) {
      case BoardWatcher::Event::CannotOpen:
        setStage("Cannot open the port; trying again: " + why);
        break;
      case BoardWatcher::Event::Lost:
        setStage("Adapter lost; trying again: " + why);
        break;
      case BoardWatcher::Event::NoBoard:
        setStage("Waiting for a board");
        break;
      case BoardWatcher::Event::BoardThere:
        setStage("Take the board away");
        break;
    }
  };
  // Until a chip is found (twice in a row), or none; false when stopped.
  const auto waitFor = [&](bool chip) {
    const bool found = watcher.waitFor(
        chip, [&] { return r.stop->requested(); }, listener,
        chip ? kDetectPeriodMs : kGonePeriodMs);
    if (found && !chip) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++state.takenAway;
      state.stage = "Waiting for a board";
      changed();
    }
    return found;
  };

  // A board starts only on a place in its lot; in Auto it waits for one
  // that a failed board gives back, or for the stop that ends the lot.
  const auto lotPlace = [&](bool wait) {
    if (!job->lotPlaces) return true;
    while (!job->lotPlaces->take()) {
      if (!wait || r.stop->requested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  auto one = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      state.boardActive = true;
      state.serialText.clear();
      state.chip.clear();
      state.elapsed = 0;
      boardStart = Clock::now();
      changed();
    }
    BoardOutcome outcome;
    if (production) {
      TileReporter shown(reporter, mutex, state.serialText);
      outcome = programBoard(request, *job, *production, adapterSerial, shown);
    } else {
      outcome.code = kExitFile;
      outcome.error = openError;
      BoardRow row;
      row.code = outcome.code;
      outcome.result = resultText(row);
      outcome.finishedAt = reportTime();
    }
    if (job->lotPlaces && !outcome.pass) job->lotPlaces->giveBack();
    const std::lock_guard<std::mutex> lock(mutex);
    state.boardActive = false;
    state.elapsed = outcome.seconds;
    state.chip = outcome.chip;
    state.serialText = outcome.serialText;
    state.stage = outcome.pass ? "Done" : outcome.stopped ? "Stopped" : "Failed";
    state.finished.push_back(std::move(outcome));
    changed();
  };

  if (!autoMode) {
    // sim: keeps its chip across starts; a real port is opened for the board.
    if (parsedPort.kind == PortSpec::Simulated) {
      std::string why;
      watcher.open(why);
    }
    request.link = watcher.link();
    if (lotPlace(false))
      one();
    else
      setStage("The lot needs no more boards");
  } else {
    while (waitFor(true)) {
      if (!lotPlace(true)) break;
      request.link = watcher.link();
      one();
      if (r.stop->requested() || !waitFor(false)) break;
    }
  }
  if (parsedPort.kind != PortSpec::Simulated) watcher.close();
  const std::lock_guard<std::mutex> lock(mutex);
  state.running = false;
  if (r.stop->requested() && state.stage.rfind("Waiting", 0) == 0) state.stage = "Stopped";
  if (autoMode && r.stop->requested() && state.stage.rfind("Take", 0) == 0) state.stage = "Stopped";
  changed();
  working.store(false);
  if (onUpdate) onUpdate();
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
  return stationAdapterSerial(parsed);
}

std::string stationAdapterSerial(const PortSpec& port) {
  const std::vector<std::string> serials = adapterSerials({port});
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
  std::vector<BoardRow> table;
  for (const StationReportRow& r : rows) {
    BoardRow row;
    row.slot = r.slot;
    row.port = r.port;
    row.shortPort = r.shortPort.empty() ? stationShortPort(r.port) : r.shortPort;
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
