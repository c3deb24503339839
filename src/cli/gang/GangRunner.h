// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef GANGRUNNER_H
#define GANGRUNNER_H

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "CliOptions.h"
#include "GangConsole.h"
#include "GangTable.h"
#include "Link.h"
#include "PortName.h"

class ProductionRun;

// One image onto many boards at once: every board on a thread of its own
// with its own engine, link and stop, through the same per-board code as a
// single zelmprog run (runBoard). The boards share nothing but the job.

struct GangSettings {
  bool failFast = false;
  // Production loop: after each board, wait until it is taken away and a new
  // one placed, then program that one, until stopped.
  bool repeat = false;
  GangConsole::Style style = GangConsole::Lines;
  Verbosity verbosity = Verbosity::Normal;
  int humanFd = STDERR_FILENO;
  // The table of results (zelmprog: standard output); -1 for humanFd.
  int tableFd = -1;
  int columns = 80;
  std::FILE* jsonOut = nullptr;  // JSON Lines events here; null for none
  std::string reportFile;        // "" for none
  std::string logDir;            // "" for none; the folder must exist
  // SIGINT and SIGTERM stop every board (zelmprog); else only requestStop does.
  bool catchSignals = true;
  // --repeat: detection runs at least twice a second while waiting.
  int detectPeriodMs = 300;
  // Serial numbers and records of the boards; null for none.
  std::shared_ptr<ProductionRun> production;
};

struct GangBoard {
  PortSpec port;
  // A link opened elsewhere (tests hand in simulated adapters): used as it
  // stands, never closed by the gang. Null: the gang opens the port.
  std::shared_ptr<Link> link;
  std::string serial;  // the adapter's serial number, "" when unknown
};

struct GangOutcome {
  int exitCode = 0;
  // By slot. With --repeat, whose boards are counted and reported as they
  // end but not kept (memory stays flat over a shift), the last row of each
  // outcome (ok, or an exit code), in the order they ended.
  std::vector<BoardRow> rows;
  BoardCounts counts;
  bool stoppedBySignal = false;
  std::string reportError;  // the report could not be written
};

class GangRunner {
 public:
  GangRunner(const BoardRequest& job, std::vector<GangBoard> boards, GangSettings settings);
  ~GangRunner();
  GangRunner(const GangRunner&) = delete;
  GangRunner& operator=(const GangRunner&) = delete;

  // Runs every board to its end (with --repeat, until stopped); blocks.
  GangOutcome run();
  // As SIGINT does: every board stops after its exchange under way and its
  // closing "w" and "r". Any thread may call it.
  void requestStop();

 private:
  class Reporter;
  struct Slot;

  void boardLoop(Slot& slot);
  // --repeat: until detection finds a chip (twice in a row) or none; false when stopped.
  bool waitFor(Slot& slot, bool chip);
  void failBeforeBoard(Slot& slot, int code, const std::string& error);
  void boardFinished(const BoardRequest& request, const BoardResult& result);
  bool stopping(const Slot& slot) const;
  bool signalled() const;
  void slotDone();

  BoardRequest job;
  GangSettings settings;
  std::vector<std::unique_ptr<Slot>> slots;
  std::unique_ptr<GangConsole> console;
  std::unique_ptr<Reporter> reporter;
  // What the boards report to: the reporter, or the production's around it.
  std::unique_ptr<BoardReporter> productionReporter;
  BoardReporter* boardReporter = nullptr;

  std::atomic<bool> stopAsked{false};
  std::atomic<int> failedFirst{0};  // --fail-fast: the slot whose failure stopped the rest

  std::mutex mutex;  // rows, running, the report
  std::condition_variable changed;
  std::vector<BoardRow> rows;
  // --repeat: the counts of every board, and whether the report has its header.
  BoardCounts repeatCounts;
  bool reportStarted = false;
  int running = 0;
  std::string reportError;
};

// zelmprog with several ports (or --ports-from, --all-ports, or any of the
// gang's options): the ports as the command line named them, the job as it
// would be for one board (image loaded). Refuses two names of one device and
// prepares the log folder and the report before any port is opened. Returns
// the exit code.
int runGang(const Invocation& invocation, const std::vector<PortSpec>& ports,
            const BoardRequest& job, std::shared_ptr<ProductionRun> production = nullptr);

#endif
