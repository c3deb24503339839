// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONSESSION_H
#define STATIONSESSION_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PortMonitor.h"
#include "StationBookkeeping.h"
#include "StationCounters.h"
#include "StationWorker.h"

// A station without a window: its tiles (a worker per port), the job, the
// lot and the counters, driven from one thread (zelmprog serve's loop). The
// workers and the hot-plug monitor only wake that thread (setWake); what
// they did is taken in pickUp() there, so that an idle station sleeps.
struct SessionTile {
  std::unique_ptr<StationWorker> worker;
  bool on = true;
  bool named = false;  // the job names its port: it stays when unplugged
  bool gone = false;   // unplugged: goes once its board's end is taken
  bool lastFailed = false;
  bool announced = false;  // board_started told, its result not yet
  StationCounts counts;
  unsigned seen = 0, takenAway = 0;
  TileSnapshot last;  // as last taken, for status
  std::string lastResult;
  unsigned long shownDone = 0;
};

// What a session tells its owner, on the session's thread.
struct SessionListener {
  std::function<void(const std::string&)> log;
  std::function<void(const SessionTile&)> boardStarted;
  std::function<void(const SessionTile&)> stage;
  std::function<void(const SessionTile&, const BoardOutcome&)> result;
  std::function<void()> lotComplete;
  // Every board of a run ended (and Auto is off): a start now finds every tile idle.
  std::function<void(const StationCounts& run, bool stopped)> runEnded;
  std::function<void(const std::string& jobFile)> jobOpened;
  std::function<void(bool plugged, const std::string& port, const std::string& serial)> adapter;
};

class StationSession {
 public:
  explicit StationSession(SessionListener listener);
  ~StationSession();  // stops every board (after its exchange and its "w" and "r") and joins
  StationSession(const StationSession&) = delete;
  StationSession& operator=(const StationSession&) = delete;

  // Any thread: called when a worker's state changed or a port came or went.
  void setWake(std::function<void()> wake) { wakeUp = std::move(wake); }
  // Hot-plug; false with `error` when udev cannot be watched (the rest works).
  bool watchPorts(std::string& error);
  // An adapter plugged or pulled as udev would tell it, for a bench without
  // udevd and for the tests; nothing before watchPorts().
  void injectPortEvent(const PortEvent& event) {
    if (monitor) monitor->inject(event);
  }

  // Opens a job file: its ports, or when it names none, those found (with
  // hot-plug). Refused while boards run.
  bool openJob(const std::string& path, std::string& error);
  // The report (CSV, or JSON Lines for .jsonl) rewritten after every board;
  // "" for none. Set by the one who runs the station, never by a request.
  void setReportFile(const std::string& path) { reportFile = path; }
  const std::string& reportPath() const { return reportFile; }
  bool addPort(const std::string& port, const std::string& serial, std::string& error);
  void addFoundAdapters();

  bool start(bool autoMode, std::string& error);
  bool retryFailed(std::string& error);
  void stop();
  void reset();
  bool setLot(const std::string& lot, std::string& error);
  bool setWorkOrder(const std::string& workOrder, std::string& error);
  bool setOperator(const std::string& name, std::string& error);
  bool setLotSize(long size, std::string& error);  // 0: no limit
  bool setTile(int slot, bool on, std::string& error);

  // On the session's thread after a wake: takes what the workers did,
  // counts it, writes the report, tells the listener.
  void pickUp();
  bool anyBusy() const;
  // Boards under way or Auto on: the owner's loop ends only once this is false.
  bool running() const { return isRunning; }

  const std::string& jobPath() const { return jobFile; }
  const StationJob& job() const { return loaded; }
  bool jobOpen() const { return imageLoaded; }
  bool autoOn() const { return static_cast<bool>(autoJob); }
  const std::vector<std::unique_ptr<SessionTile>>& tiles() const { return tileList; }
  const StationCounts& counts() const { return stationCounts; }
  const std::string& lot() const { return lotText; }
  const std::string& workOrder() const { return workOrderText; }
  const std::string& operatorName() const { return operatorText; }
  long lotSize() const { return lotSizeValue; }
  long lotPassed() const { return lotPassedCount; }
  bool lotComplete() const { return lotDone; }
  const std::string& lotSummaryPath() const { return summaryPath; }
  const std::string& lastStatus() const { return statusLine; }

 private:
  void status(const std::string& text);
  void wake();
  bool buildJob(std::shared_ptr<const StationJob>& out, std::string& error);
  bool startBoards(bool autoMode, bool retryOnly, std::string& error);
  void joinAuto(SessionTile& t);
  void applyPortEvents();
  void lotReached();
  bool changeable(std::string& error) const;

  SessionListener listener;
  std::function<void()> wakeUp;
  std::unique_ptr<PortMonitor> monitor;
  StationPortEvents portEvents;

  std::vector<std::unique_ptr<SessionTile>> tileList;
  int nextSlot = 1;
  StationJob loaded;
  std::string jobFile, imageSha256;
  bool imageLoaded = false;
  std::shared_ptr<RecordsStore> store;
  std::string storeLocation;
  std::shared_ptr<const StationJob> autoJob;

  std::string lotText, workOrderText, operatorText;
  long lotSizeValue = 0, lotPassedCount = 0;
  bool lotDone = false, lotReachedNow = false;
  std::int64_t lotStartMs = 0;
  bool isRunning = false, stopAsked = false;
  StationCounts stationCounts, runCounts;
  std::vector<StationReportRow> reportRows;
  std::string reportFile, reportError, summaryPath, statusLine;
};

#endif
