// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationSession.h"

#include "FileIo.h"
#include "ImageChecksums.h"
#include "PortName.h"
#include "RecordsStore.h"
#include "StationBookkeeping.h"

StationSession::StationSession(SessionListener listener) : listener(std::move(listener)) {}

StationSession::~StationSession() {
  if (monitor) monitor->stop();
  for (auto& t : tileList) t->worker->stop();
  for (auto& t : tileList) t->worker->join();
}

void StationSession::status(const std::string& text) {
  statusLine = text;
  if (listener.log) listener.log(text);
}

void StationSession::wake() {
  if (wakeUp) wakeUp();
}

bool StationSession::watchPorts(std::string& error) {
  if (monitor) return true;
  monitor = std::make_unique<PortMonitor>([this](const PortEvent& event) {
    portEvents.push(event);
    wake();
  });
  return monitor->start(error);
}

bool StationSession::anyBusy() const {
  for (const auto& t : tileList)
    if (t->worker->busy()) return true;
  return false;
}

bool StationSession::addPort(const std::string& port, const std::string& serial,
                             std::string& error) {
  if (port.empty()) {
    error = "No port named";
    return false;
  }
  PortSpec parsed;
  if (!parsePortName(port, parsed, error)) return false;
  // A simulated adapter is a board of its own each time; a device is one tile.
  if (parsed.kind != PortSpec::Simulated)
    for (const auto& t : tileList)
      if (sameStationAdapter(parsed, t->worker->portSpec())) {
        error = "The port " + port + " has a tile already";
        return false;
      }
  auto t = std::make_unique<SessionTile>();
  t->worker = std::make_unique<StationWorker>(parsed, nextSlot++);
  t->worker->setAdapterSerial(serial);
  t->worker->setOnUpdate([this] { wake(); });
  tileList.push_back(std::move(t));
  return true;
}

void StationSession::addFoundAdapters() {
  for (const StationPort& port : stationAdapterPorts()) {
    std::string error;
    if (addPort(port.device, port.serial, error)) status("Adapter " + port.device);
  }
}

bool StationSession::openJob(const std::string& path, std::string& error) {
  if (anyBusy() || autoJob) {
    error = "Stop the boards before opening another job";
    return false;
  }
  StationJob next;
  if (!loadStationJob(path, next, error)) {
    // Nothing of the refused job runs, nor of the one before it.
    loaded = StationJob();
    imageLoaded = false;
    jobFile.clear();
    imageSha256.clear();
    error = "Refused " + path + ": " + error;
    statusLine = error;
    return false;
  }
  loaded = std::move(next);
  jobFile = path;
  imageLoaded = true;
  const FileSha256 sum = fileSha256(loaded.imagePath);
  imageSha256 = sum.ok ? sum.hex : std::string();
  // The job's ports replace those found; without any, the adapters found stay.
  if (!loaded.ports.empty()) {
    for (std::size_t i = tileList.size(); i-- > 0;)
      if (!tileList[i]->worker->busy()) tileList.erase(tileList.begin() + static_cast<long>(i));
    for (const std::string& port : loaded.ports) {
      std::string why;
      if (!addPort(port, stationAdapterSerial(port), why)) {
        status("Port " + port + " left out: " + why);
        continue;
      }
      tileList.back()->named = true;
    }
  } else {
    if (tileList.empty()) addFoundAdapters();
    // A job without ports takes the adapters plugged in later too.
    std::string why;
    if (!monitor && !watchPorts(why)) status("No hot-plug: " + why);
  }
  status("Opened job " + path + " (" + std::to_string(tileList.size()) +
         (tileList.size() == 1 ? " port)" : " ports)"));
  if (listener.jobOpened) listener.jobOpened(path);
  return true;
}

bool StationSession::buildJob(std::shared_ptr<const StationJob>& out, std::string& error) {
  if (!imageLoaded) {
    error = "Open a job first";
    return false;
  }
  auto job = std::make_shared<StationJob>(loaded);
  job->report = reportFile;
  if (!applyStationEntries(
          *job, {lotText, workOrderText, operatorText, lotSizeValue, lotPassedCount}, error))
    return false;
  // Refused once, here, before any board: not a failure on every tile.
  if (!imageSha256.empty()) {
    const FileSha256 now = fileSha256(job->imagePath);
    if (!now.ok || now.hex != imageSha256) {
      error = "The image " + job->imagePath + " changed on disk since the job was opened; " +
              "open the job again";
      return false;
    }
  }
  if (!openStationStore(job->records, store, storeLocation, error)) return false;
  if (!openStationRun(*job, store, error)) return false;
  out = job;
  return true;
}

bool StationSession::startBoards(bool autoMode, bool retryOnly, std::string& error) {
  if (lotDone) {
    error = "Lot complete: " + std::to_string(lotPassedCount) +
            " passed; set the next lot or change the lot size";
    return false;
  }
  if (autoJob) {
    error = "Auto runs already; stop it first";
    return false;
  }
  std::shared_ptr<const StationJob> job;
  if (!buildJob(job, error)) return false;
  int started = 0;
  for (auto& t : tileList) {
    if (!t->on || t->gone || t->worker->busy()) continue;
    if (retryOnly && !t->lastFailed) continue;
    t->lastResult.clear();
    t->worker->start(job, store, autoMode);
    ++started;
  }
  if (started == 0) {
    error = retryOnly ? "No failed tile is on and idle" : "No tile is on and idle";
    return false;
  }
  if (lotStartMs == 0) lotStartMs = nowUtcMs();
  if (!isRunning) {
    runCounts = StationCounts();
    stopAsked = false;
  }
  isRunning = true;
  if (autoMode) autoJob = job;
  status(stationStartedText(autoMode, started));
  return true;
}

bool StationSession::start(bool autoMode, std::string& error) {
  return startBoards(autoMode, false, error);
}

bool StationSession::retryFailed(std::string& error) { return startBoards(false, true, error); }

void StationSession::stop() {
  autoJob.reset();
  for (auto& t : tileList) t->worker->stop();
  if (isRunning) stopAsked = true;
  if (anyBusy()) status("Stopping: each board ends after its exchange under way");
  wake();
}

void StationSession::reset() {
  stationCounts = StationCounts();
  for (auto& t : tileList) t->counts = StationCounts();
}

bool StationSession::changeable(std::string& error) const {
  if (anyBusy() || autoJob) {
    error = "Stop the boards before changing the lot's entries";
    return false;
  }
  return true;
}

bool StationSession::setLot(const std::string& lot, std::string& error) {
  if (!changeable(error)) return false;
  // A new lot counts its passes afresh.
  if (lot != lotText) {
    lotPassedCount = 0;
    lotDone = false;
    lotStartMs = 0;
  }
  lotText = lot;
  return true;
}

bool StationSession::setWorkOrder(const std::string& workOrder, std::string& error) {
  if (!changeable(error)) return false;
  workOrderText = workOrder;
  return true;
}

bool StationSession::setOperator(const std::string& name, std::string& error) {
  if (!changeable(error)) return false;
  operatorText = name;
  return true;
}

bool StationSession::setLotSize(long size, std::string& error) {
  if (!changeable(error)) return false;
  if (size < 0 || size > 999999999) {
    error = "The lot size must be a whole number of boards, 0 for no limit";
    return false;
  }
  if (size != lotSizeValue) {
    lotPassedCount = 0;
    lotDone = false;
    lotStartMs = 0;
  }
  lotSizeValue = size;
  return true;
}

bool StationSession::setTile(int slot, bool on, std::string& error) {
  for (auto& t : tileList) {
    if (t->worker->slotNumber() != slot) continue;
    t->on = on;
    // Switched off mid-run, its board ends as Stop ends it.
    if (!on) t->worker->stop();
    if (on) joinAuto(*t);
    return true;
  }
  error = "No tile " + std::to_string(slot);
  return false;
}

void StationSession::joinAuto(SessionTile& t) {
  if (!autoJob || !t.on || t.gone || t.worker->busy()) return;
  t.lastResult.clear();
  t.worker->start(autoJob, store, true);
  isRunning = true;
}

void StationSession::applyPortEvents() {
  const std::deque<PortEvent> now = portEvents.takeAll();
  for (const PortEvent& event : now) {
    if (listener.adapter)
      listener.adapter(event.kind == PortEvent::Added, event.device, event.serial);
    if (event.kind == PortEvent::Added) {
      bool known = false;
      for (auto& t : tileList) {
        if (t->worker->port() != event.device) continue;
        known = true;
        t->gone = false;
        joinAuto(*t);
      }
      // A job that names its ports takes no others.
      std::string error;
      if (!known && loaded.ports.empty() && addPort(event.device, event.serial, error))
        joinAuto(*tileList.back());
    } else {
      // The tile goes once its board's end is taken.
      for (auto& t : tileList) {
        if (t->worker->port() != event.device) continue;
        t->worker->stop();
        if (!t->named) t->gone = true;
      }
    }
  }
}

void StationSession::pickUp() {
  applyPortEvents();
  // A worker hands over its last board before it stops being busy: idle
  // now, every board of the run is in what is taken below.
  const bool ended = isRunning && !anyBusy() && !autoJob;
  bool counted = false;
  for (std::size_t i = tileList.size(); i-- > 0;) {
    SessionTile& t = *tileList[i];
    const bool active = t.worker->busy();
    if (t.worker->version() != t.seen || active) {
      const unsigned version = t.worker->version();
      TileSnapshot state = t.worker->take();
      t.seen = version;
      const bool stageChanged = state.stage != t.last.stage;
      for (const BoardOutcome& outcome : state.finished) {
        if (!t.announced && listener.boardStarted) listener.boardStarted(t);
        t.announced = false;
        const StationCounts::Kind kind =
            countStationBoard(outcome, t.counts, stationCounts, runCounts);
        t.lastFailed = kind == StationCounts::Failed;
        t.lastResult = outcome.result;
        if (kind == StationCounts::Passed) ++lotPassedCount;
        reportRows.push_back({t.worker->slotNumber(), t.worker->port(), t.worker->serial(), outcome,
                              t.worker->shortPort()});
        counted = true;
        t.last = state;
        if (listener.result) listener.result(t, outcome);
      }
      t.last = state;
      t.last.finished.clear();
      if (state.boardActive && !t.announced) {
        t.announced = true;
        t.shownDone = 0;
        if (listener.boardStarted) listener.boardStarted(t);
      }
      // A stage event for each new stage and each tenth of its way.
      const bool stepped = state.total > 0 && (state.done * 10 / state.total) !=
                                                  (t.shownDone * 10 / std::max(1ul, state.total));
      if ((stageChanged || stepped) && listener.stage) listener.stage(t);
      t.shownDone = state.done;
      t.takenAway = state.takenAway;
    }
    if (t.gone && !t.worker->busy()) tileList.erase(tileList.begin() + static_cast<long>(i));
  }
  if (counted && !reportFile.empty()) {
    // The whole report after every board, so that none is lost to a crash.
    std::string error;
    const bool written = writeStationReport(reportFile, reportRows, error);
    if (!written && error != reportError) status("The report could not be written: " + error);
    reportError = written ? std::string() : error;
  }
  // The lot's last board passed: the others end as Stop ends them.
  if (isRunning && !lotDone && !lotReachedNow && lotSizeValue > 0 &&
      lotPassedCount >= lotSizeValue) {
    lotReachedNow = true;
    if (!ended) stop();
  }
  if (ended) {
    isRunning = false;
    if (listener.runEnded) listener.runEnded(runCounts, stopAsked);
    if (lotReachedNow) {
      lotReachedNow = false;
      lotReached();
    } else {
      status(stationRunEndedText(runCounts, stopAsked));
    }
  }
}

void StationSession::lotReached() {
  lotDone = true;
  std::string text = "Lot complete: " + std::to_string(lotPassedCount) + " passed";
  // The lot's summary page beside the report; without a report, none.
  if (store && !reportFile.empty()) {
    const std::string path = stationLotSummaryPath(stationFolderOf(reportFile), lotText);
    const StoreResult written = writeStationLotSummary(
        *store, path,
        {jobFile.empty() ? loaded.imagePath : jobFile, lotText, workOrderText, operatorText,
         loaded.sums.byteSumText(), lotStartMs});
    if (written) summaryPath = path;
    text += stationLotSummaryNote(written, path);
  }
  status(text);
  if (listener.lotComplete) listener.lotComplete();
}
