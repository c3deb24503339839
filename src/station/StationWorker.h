// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONWORKER_H
#define STATIONWORKER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardPort.h"
#include "ImageChecksums.h"
#include "ImageFill.h"
#include "JobFile.h"
#include "RecordsStore.h"

class ProductionRun;

// The station's side of the board runner: one worker per tile, on a thread
// of its own, that programs one board (Start) or every board placed until
// stopped (Auto). Workers touch no widget: what they do lands in a slot the
// window picks up on its timer. The boards' numbers and records are the
// production run's (ProductionRun), the same as zelmprog's.

// The job as the station runs it.
// The boards a lot may still start: its size less the boards passed and
// those under way. A board takes a place before it starts and gives it back
// unless it passed, so that boards side by side never pass more than the lot.
class LotPlaces {
 public:
  explicit LotPlaces(long open) : open(open) {}
  bool take() {
    long now = open.load();
    while (now > 0)
      if (open.compare_exchange_weak(now, now - 1)) return true;
    return false;
  }
  void giveBack() { ++open; }

 private:
  std::atomic<long> open;
};

struct StationJob {
  std::string imagePath;
  FilledImage image;  // gaps filled, as programmed before any serial number
  ImageChecksums sums;
  unsigned fill = kDefaultFill;
  std::string chip;  // "" for any, else "89S51", "89S52", "89S8253"
  int lock = 0;      // mode 2, 3 or 4 after a good verify; 0: none
  JobSerial serial;
  std::vector<std::uint64_t> serialList;  // serial.list's values
  std::string series;                     // the series' name in the records
  std::string product;                    // values never repeat within it; "" : one product
  std::string records;                    // "" for no records (no serial numbers then)
  std::string report;                     // "" for none
  std::vector<std::string> ports;         // "" entries never
  std::string jobFile;                    // the job file that fixed all this, or ""
  // The operator's entries at Start, for every board's record and the report.
  std::string lot, workOrder, operatorName;
  // With a lot size: the places its boards share; null for no limit.
  std::shared_ptr<LotPlaces> lotPlaces;
  // The run these settings make, opened at Start (openStationRun).
  std::shared_ptr<ProductionRun> production;
};

// Opens the production run of `job` on `store` (null for no records): the
// serial settings checked against the image once, before any board. False
// with `error` when no board may start.
bool openStationRun(StationJob& job, std::shared_ptr<RecordsStore> store, std::string& error);

// Reads a HEX or binary image into `job` (image, sums, imagePath); false with `error`.
bool loadStationImage(const std::string& path, StationJob& job, std::string& error);
// Reads a job file and its image; false with `error`.
bool loadStationJob(const std::string& path, StationJob& job, std::string& error);

// What one board came to.
struct BoardOutcome {
  bool pass = false;     // written and verified, lock read back when asked for
  bool stopped = false;  // ended by Stop, a tile switched off or the window closed
  int code = 0;
  std::string result;  // the gang table's result: "ok", "FAILED 4"
  std::string error;   // the gang table's error; "" for a pass
  std::string chip;    // "89S52", "" when none was detected
  std::string serialText;
  // The board's image (its number in it) as the report shows it; "" when
  // no image went out.
  std::string crc32, byteSum;
  double seconds = 0;
  std::string finishedAt;  // UTC, ISO 8601
  unsigned long bytes = 0;
  std::chrono::steady_clock::time_point started, ended;
  std::string lot, workOrder, operatorName;  // the job's, for the report
};

// The latest state of a tile's board, as the worker left it.
struct TileSnapshot {
  bool running = false;  // the worker's thread has work
  bool boardActive = false;
  std::string stage;  // "Writing", "Waiting for a board", ...
  unsigned long done = 0, total = 0;
  std::string chip;
  std::string serialText;
  double elapsed = 0;                  // of the board under way, or the last
  std::vector<BoardOutcome> finished;  // since the last take()
  // Auto: the last board was taken away (counts up with each one).
  unsigned takenAway = 0;
  unsigned version = 0;  // changes with every update
};

// One port: "/dev/ttyUSB0", "/dev/pts/3", a path, or "sim:89S52".
class StationWorker {
 public:
  StationWorker(std::string port, int slot);
  // The port parsed already (parsePortName).
  StationWorker(PortSpec port, int slot);
  ~StationWorker();  // stop() and join()
  StationWorker(const StationWorker&) = delete;
  StationWorker& operator=(const StationWorker&) = delete;

  // Starts one board, or with `autoMode` every board placed until stopped.
  // The job and the store are shared by all workers and outlive the run.
  void start(std::shared_ptr<const StationJob> job, std::shared_ptr<RecordsStore> store,
             bool autoMode);
  // The board ends after its exchange under way and its closing "w" and "r".
  void stop();
  void join();
  bool busy() const;

  // The state now; moves the finished boards out.
  TileSnapshot take();
  unsigned version() const;
  // Called on the worker's thread after every change of its state, the
  // worker's lock held (it must not call back into the worker), and once
  // more when it stops being busy: a headless station sleeps until then.
  // Set before the first start.
  void setOnUpdate(std::function<void()> callback) { onUpdate = std::move(callback); }

  const std::string& port() const { return portName; }
  const PortSpec& portSpec() const { return parsedPort; }
  // As the gang's table shows it: "ttyUSB1", "pts/3", "sim:89S52".
  std::string shortPort() const;
  int slotNumber() const { return slot; }
  void setAdapterSerial(const std::string& serial) { adapterSerial = serial; }
  const std::string& serial() const { return adapterSerial; }

 private:
  struct Run;
  void run(std::shared_ptr<const StationJob> job, std::shared_ptr<RecordsStore> store,
           bool autoMode);

  std::string portName;
  PortSpec parsedPort;
  int slot;
  std::string adapterSerial;
  std::unique_ptr<Run> current;
  std::thread thread;
  std::atomic<bool> working{false};
  std::function<void()> onUpdate;
  void changed() {
    ++state.version;
    if (onUpdate) onUpdate();
  }

  mutable std::mutex mutex;  // state
  TileSnapshot state;
  std::chrono::steady_clock::time_point boardStart;
  friend class StationReporter;
};

// Every adapter port that `zelmprog list` shows, with its USB serial number.
struct StationPort {
  std::string device;
  std::string serial;
};
std::vector<StationPort> stationAdapterPorts();
// The adapter's USB serial number, "" when none is known.
std::string stationAdapterSerial(const std::string& port);
std::string stationAdapterSerial(const PortSpec& port);
// The port as the gang's table shows it: "ttyUSB1", "pts/3", "sim:89S52".
std::string stationShortPort(const std::string& port);

// A finished board as a line of the gang's report, and the report written
// whole (CSV, or JSON Lines for .jsonl); false with `error`.
struct StationReportRow {
  int slot = 0;
  std::string port, serial;
  BoardOutcome outcome;
  std::string shortPort;  // "" for stationShortPort(port)
};
bool writeStationReport(const std::string& file, const std::vector<StationReportRow>& rows,
                        std::string& error);

#endif
