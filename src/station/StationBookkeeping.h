// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONBOOKKEEPING_H
#define STATIONBOOKKEEPING_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "PortMonitor.h"
#include "RecordsStore.h"
#include "StationCounters.h"
#include "StationWorker.h"

// What the station window and zelmprog serve both keep about a station's
// records and its lot, so that the two count and write alike.

// Opens the records at `location` into `store` unless they are open there
// already; "" closes them. The default's folders are made on first use, as
// the command line does. False with `error`, the store closed.
bool openStationStore(const std::string& location, std::shared_ptr<RecordsStore>& store,
                      std::string& storeLocation, std::string& error);

// The operator's entries at Start, copied into the job a run takes.
struct StationEntries {
  std::string lot, workOrder, operatorName;
  long lotSize = 0;  // 0: no limit
  long lotPassed = 0;
};

// What a lot, work order or operator entry takes from outside: one line of
// UTF-8 text, as a scanner types it, of 200 bytes or fewer. Records, the
// report's CSV and the summary page keep it as it is.
bool isStationEntryText(const std::string& text);

// Puts `entries` into `job`; false with `error` when its settings cannot run.
bool applyStationEntries(StationJob& job, const StationEntries& entries, std::string& error);

// Counts one board's end on its tile, the station and the run; its kind.
StationCounts::Kind countStationBoard(const BoardOutcome& outcome, StationCounts& tile,
                                      StationCounts& station, StationCounts& run);

// "Auto: ..." or "Programming N boards", once boards started.
std::string stationStartedText(bool autoMode, int started);
// "Done: ..." or "Stopped: ..." at a run's end.
std::string stationRunEndedText(const StationCounts& run, bool stopped);

std::string stationFolderOf(const std::string& path);
// The lot's summary page in `folder`, named after the lot.
std::string stationLotSummaryPath(const std::string& folder, const std::string& lot);

// What a lot's summary page shows of the station.
struct StationLotInfo {
  std::string job, lot, workOrder, operatorName, imageSum;
  std::int64_t lotStartMs = 0;
};
// Writes the summary page of the lot's station boards at `path`.
StoreResult writeStationLotSummary(RecordsStore& store, const std::string& path,
                                   const StationLotInfo& lot);
// "; summary PATH" or why it was not written, after "Lot complete: N passed".
std::string stationLotSummaryNote(const StoreResult& written, const std::string& path);

// Two names of one device (pts/3 and /dev/pts/3, a by-id link and its node)
// would be two tiles that take the port from each other.
bool sameStationAdapter(const PortSpec& a, const PortSpec& b);

// Hot-plug events waiting for the station's own thread: the monitor's
// thread only puts them here.
class StationPortEvents {
 public:
  void push(const PortEvent& event) {
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::deque<PortEvent> takeAll() {
    std::deque<PortEvent> now;
    const std::lock_guard<std::mutex> lock(mutex);
    now.swap(events);
    return now;
  }

 private:
  std::mutex mutex;
  std::deque<PortEvent> events;
};

#endif
