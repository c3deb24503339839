// SPDX-License-Identifier: GPL-3.0-or-later
#include "GangRunner.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "BoardWatcher.h"
#include "Dravik.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "JobResult.h"
#include "ProductionRun.h"
#include "Reporters.h"
#include "RunPorts.h"
#include "StopSignals.h"
#include "ZelmProgrammer.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct GangRunner::Slot {
  int number = 0;
  GangBoard board;
  std::string logFile;
  std::shared_ptr<BoardStop> stop = std::make_shared<BoardStop>();
  // The --repeat loop's adapter between boards.
  std::unique_ptr<BoardWatcher> watcher;
  // A port that never opened gets a row of its own (the user named it wrong,
  // or the adapter is missing); one lost later is only waited for.
  bool openFailed = false;
  std::thread thread;
};

// The boards' reporter: every call comes from the thread of the board it names.
class GangRunner::Reporter : public BoardReporter {
 public:
  explicit Reporter(GangRunner& runner) : runner(runner) {
    if (runner.settings.jsonOut) json = std::make_unique<JsonReporter>(runner.settings.jsonOut);
  }
  void started(const BoardRequest& request) override {
    runner.console->started(request.slot);
    if (json) json->started(request);
  }
  void note(const BoardRequest& request, bool verbose, const std::string& text) override {
    if (request.command != Command::Info) runner.console->note(request.slot, verbose, text);
  }
  void progress(const BoardRequest& request, Stage phase, unsigned long done,
                unsigned long total) override {
    runner.console->progress(request.slot, phase, done, total);
    if (json) json->progress(request, phase, done, total);
  }
  void finished(const BoardRequest& request, const BoardResult& result) override {
    runner.boardFinished(request, result);
  }
  std::unique_ptr<JsonReporter> json;

 private:
  GangRunner& runner;
};

GangRunner::GangRunner(const BoardRequest& job, std::vector<GangBoard> boards,
                       GangSettings settings)
    : job(job), settings(std::move(settings)) {
  std::vector<PortSpec> ports;
  std::vector<std::string> shortPorts, serials;
  for (GangBoard& board : boards) {
    ports.push_back(board.port);
    shortPorts.push_back(shortPortName(board.port));
    serials.push_back(board.serial);
  }
  const std::vector<std::string> logNames = logFileNames(ports);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->number = static_cast<int>(i + 1);
    slot->board = std::move(boards[i]);
    slot->logFile =
        this->settings.logDir.empty() ? job.logFile : this->settings.logDir + "/" + logNames[i];
    // The watcher's twice-a-second detections stay out of the board's log.
    slot->watcher = std::make_unique<BoardWatcher>(slot->board.port, slot->logFile);
    if (slot->board.link) slot->watcher->adopt(slot->board.link);
    // A stop reaches the probe's detection too, after its exchange under way.
    slot->watcher->setStopToken(slot->stop->engineToken());
    slots.push_back(std::move(slot));
  }
  console = std::make_unique<GangConsole>(
      this->settings.humanFd, this->settings.style, this->settings.verbosity, shortPorts, serials,
      this->settings.repeat, this->settings.columns, this->settings.tableFd);
  reporter = std::make_unique<Reporter>(*this);
  boardReporter = reporter.get();
  if (this->settings.production) {
    productionReporter = this->settings.production->wrap(*reporter);
    boardReporter = productionReporter.get();
    console->showNumbers(this->settings.production->numbering());
  }
}

GangRunner::~GangRunner() {
  for (auto& slot : slots)
    if (slot->thread.joinable()) slot->thread.join();
}

void GangRunner::requestStop() {
  stopAsked.store(true);
  for (auto& slot : slots) slot->stop->request();
}

bool GangRunner::signalled() const {
  return stopAsked.load() || (settings.catchSignals && stopsignals::received());
}

bool GangRunner::stopping(const Slot& slot) const {
  return slot.stop->requested() || stopAsked.load() || failedFirst.load() != 0;
}

void GangRunner::boardFinished(const BoardRequest& request, const BoardResult& result) {
  Slot& slot = *slots[static_cast<std::size_t>(request.slot - 1)];
  BoardRow row;
  row.slot = request.slot;
  row.port = request.port.device;
  row.shortPort = shortPortName(request.port);
  row.serial = slot.board.serial;
  row.chip = result.chip.name;
  row.code = result.code;
  row.error = result.error;
  row.bytes = result.bytes;
  row.seconds = result.seconds;
  row.finishedAt = reportTime();
  row.hints = result.hints;
  row.number = request.serialText;
  row.numberReused = request.serialReused;
  row.crc32 = result.crc32;
  row.byteSum = result.byteSum;

  const int first = failedFirst.load();
  if (row.code == kExitStopped && first != 0 && first != row.slot && !signalled()) {
    const Slot& culprit = *slots[static_cast<std::size_t>(first - 1)];
    row.stoppedByFailFast = true;
    row.error = "Stopped because board " + std::to_string(first) + " (" +
                shortPortName(culprit.board.port) + ") failed (--fail-fast)";
  }
  // The first failure stops the others, each after its exchange under way.
  if (settings.failFast && !row.ok() && row.code != kExitStopped) {
    int none = 0;
    if (failedFirst.compare_exchange_strong(none, row.slot))
      for (auto& other : slots) other->stop->requestForOtherFailure();
  }

  BoardCounts counts;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (settings.repeat) {
      // Counted, reported and let go: a shift of thousands of boards must
      // not grow the process. One row per outcome stays, for the exit code.
      const BoardCounts one = countRows({row});
      repeatCounts.boards += one.boards;
      repeatCounts.ok += one.ok;
      repeatCounts.failed += one.failed;
      repeatCounts.stopped += one.stopped;
      counts = repeatCounts;
      const auto sameKind = [&](const BoardRow& kept) {
        return kept.code == row.code && kept.stoppedByFailFast == row.stoppedByFailFast;
      };
      rows.erase(std::remove_if(rows.begin(), rows.end(), sameKind), rows.end());
      rows.push_back(row);
      // The report follows the table, a line per board, so that no board is lost to a crash.
      if (!settings.reportFile.empty()) {
        std::string error;
        const bool numbered = settings.production && settings.production->numbering();
        if (!appendReport(settings.reportFile, row, numbered, !reportStarted, error))
          reportError = error;
        else
          reportStarted = true;
      }
    } else {
      rows.push_back(row);
      counts = countRows(rows);
    }
  }
  if (reporter->json) {
    BoardResult shown = result;
    shown.error = row.error;
    reporter->json->finished(request, shown, resultWord(row));
  }
  console->finished(row, result.hints, counts);
}

void GangRunner::failBeforeBoard(Slot& slot, int code, const std::string& error) {
  BoardRequest request = job;
  request.port = slot.board.port;
  request.slot = slot.number;
  BoardResult result;
  result.code = code;
  result.error = error;
  reporter->started(request);
  reporter->finished(request, result);
}

bool GangRunner::waitFor(Slot& slot, bool chip) {
  BoardWatcher& watcher = *slot.watcher;
  const auto listener = [&](BoardWatcher::Event event, const std::string& why) {
    switch (event) {
      case BoardWatcher::Event::CannotOpen:
        if (!slot.openFailed && !watcher.everOpened()) failBeforeBoard(slot, kExitPort, why);
        slot.openFailed = true;
        console->waiting(slot.number, "cannot open the port; trying again: " + why);
        break;
      case BoardWatcher::Event::Lost:
        console->waiting(slot.number, "adapter lost; trying again: " + why);
        break;
      case BoardWatcher::Event::NoBoard:
        console->waiting(slot.number, "waiting for a new board");
        break;
      case BoardWatcher::Event::BoardThere:
        console->waiting(slot.number, "take the board away");
        break;
    }
  };
  return watcher.waitFor(
      chip, [&] { return stopping(slot); }, listener, settings.detectPeriodMs);
}

void GangRunner::boardLoop(Slot& slot) {
  BoardRequest request = job;
  request.port = slot.board.port;
  request.slot = slot.number;
  request.logFile = slot.logFile;
  request.stop = slot.stop;
  request.link = slot.board.link;
  // Each board its own number and image, taken as it starts.
  const auto runOne = [&](const BoardRequest& base) {
    BoardRequest one = base;
    int code = 0;
    std::string error;
    if (settings.production && !settings.production->begin(one, slot.board.serial, code, error)) {
      failBeforeBoard(slot, code, error);
      return false;
    }
    runBoard(one, *boardReporter);
    return true;
  };
  if (!settings.repeat) {
    runOne(request);
  } else {
    while (waitFor(slot, true)) {
      request.link = slot.watcher->link();
      if (!runOne(request)) break;
      if (stopping(slot) || !waitFor(slot, false)) break;
    }
  }
  slot.watcher->close();
  slotDone();
}

void GangRunner::slotDone() {
  const std::lock_guard<std::mutex> lock(mutex);
  --running;
  changed.notify_all();
}

GangOutcome GangRunner::run() {
  const Clock::time_point start = Clock::now();
  if (settings.catchSignals) {
    stopsignals::install();
    for (auto& slot : slots) stopsignals::add(slot->stop.get());
  }
  running = static_cast<int>(slots.size());
  // Site 1 gets the first number, as on any gang programmer.
  if (settings.production && !settings.repeat) {
    std::vector<int> order;
    for (auto& slot : slots) order.push_back(slot->number);
    settings.production->expectSlots(order);
  }
  // All start together; the threads block SIGINT and SIGTERM, so the
  // handler runs here and never breaks into an exchange.
  for (auto& slot : slots) {
    Slot* s = slot.get();
    slot->thread = stopsignals::startBlocked([this, s] { boardLoop(*s); });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      changed.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      console->refresh();
      lock.lock();
    }
  }
  for (auto& slot : slots) slot->thread.join();
  if (settings.catchSignals)
    for (auto& slot : slots) stopsignals::remove(slot->stop.get());

  GangOutcome outcome;
  outcome.stoppedBySignal = signalled();
  outcome.rows = rows;
  if (!settings.repeat)
    std::stable_sort(outcome.rows.begin(), outcome.rows.end(),
                     [](const BoardRow& a, const BoardRow& b) { return a.slot < b.slot; });
  outcome.exitCode = gangExitCode(outcome.rows, outcome.stoppedBySignal);
  // --repeat: a stop while the adapters wait for a board ends the run with
  // the code of the boards done; with none done, nothing failed.
  if (settings.repeat && outcome.rows.empty()) outcome.exitCode = kExitOk;
  // --repeat wrote its report a line per board; a run without a board gets its header.
  const bool reportDue = !settings.reportFile.empty() && (!settings.repeat || !reportStarted);
  if ((reportDue && !writeReport(settings.reportFile, outcome.rows, reportError)) ||
      !reportError.empty())
    outcome.reportError = reportError;
  const BoardCounts counts = settings.repeat ? repeatCounts : countRows(outcome.rows);
  outcome.counts = counts;
  console->end(outcome.rows, counts);
  if (!outcome.reportError.empty()) {
    const std::string text = "zelmprog: error: the report " + settings.reportFile +
                             " could not be written: " + outcome.reportError + "\n";
    console->message(text);
    // The boards are done, but not all that was asked for.
    if (outcome.exitCode == kExitOk) outcome.exitCode = kExitFile;
  }
  if (settings.jsonOut) {
    nlohmann::json ports = nlohmann::json::array();
    for (auto& slot : slots) ports.push_back(slot->board.port.device);
    const nlohmann::json summary = {
        {"v", 1},
        {"event", "summary"},
        {"port", ""},
        {"ports", ports},
        {"boards", counts.boards},
        {"ok", counts.ok},
        {"failed", counts.failed},
        {"stopped", counts.stopped},
        {"code", outcome.exitCode},
        {"seconds", std::chrono::duration<double>(Clock::now() - start).count()}};
    std::fputs(
        (summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
        settings.jsonOut);
    std::fflush(settings.jsonOut);
  }
  return outcome;
}
