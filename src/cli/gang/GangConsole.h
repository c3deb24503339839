// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef GANGCONSOLE_H
#define GANGCONSOLE_H

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "CliOptions.h"
#include "GangTable.h"

// What a person sees of a gang on standard error, and the table of results
// on `tableFd` (standard output: it is data). Every write is one whole piece
// of text under one lock, so two boards never share a line.
//  Live:   on a terminal, one line per board redrawn in place (by the
//          runner's thread, a few times a second), finished rows above them.
//  Lines:  not on a terminal, whole lines prefixed "[SLOT PORT]".
//  Silent: --json or -q: only a line per failed board.
class GangConsole {
 public:
  enum Style { Live, Lines, Silent };
  // tableFd < 0: the table goes to `fd` with the rest.
  GangConsole(int fd, Style style, Verbosity verbosity, const std::vector<std::string>& shortPorts,
              const std::vector<std::string>& serials, bool repeat, int columns, int tableFd = -1);

  // --- from the boards' threads; slots count from 1 ---
  void started(int slot);
  void note(int slot, bool verbose, const std::string& text);
  void progress(int slot, Stage phase, unsigned long done, unsigned long total);
  // --repeat: what the adapter waits for ("take the board away", ...).
  void waiting(int slot, const std::string& what);
  // The table gets a column for each board's serial number.
  void showNumbers(bool on) { table.numberColumn = on; }
  void finished(const BoardRow& row, const std::vector<std::string>& hints,
                const BoardCounts& counts);

  // --- from the runner's thread ---
  // Live: redraws what changed since the last call.
  void refresh();
  // After the last board: the table (unless it grew row by row) and the counts.
  void end(const std::vector<BoardRow>& rows, const BoardCounts& counts);
  // A whole message of the runner's own, below everything else.
  void message(const std::string& text);

 private:
  struct Line {
    std::string prefix;  // "[2 ttyUSB1]"
    enum State { Idle, Starting, InPhase, Waiting, Done } state = Idle;
    Stage phase = Stage::Read;
    unsigned long done = 0, total = 0;
    int lastTenth = -1;
    std::chrono::steady_clock::time_point phaseStart;
    std::string text;  // Starting: the last note; Waiting: what; Done: the outcome
  };

  void write(const std::string& text) { writeTo(fd, text); }
  void writeTo(int to, const std::string& text);
  void emitLine(int slot, const std::string& text);  // Lines: "[slot port] text"
  std::string liveLine(int slot) const;
  void drawLocked();
  std::string fit(std::string text) const;

  std::mutex mutex;
  int fd;
  int tableFd;
  Style style;
  Verbosity verbosity;
  bool repeat;
  int columns;
  GangTableFormat table;
  std::size_t portWidth = 0;
  std::vector<std::string> ports;
  std::vector<Line> lines;
  // Live: rows waiting to be printed above the live lines, and the lines drawn.
  std::string pendingAbove;
  int drawnLines = 0;
  bool dirty = true;
  bool headerShown = false;
  BoardCounts counts;
  // --repeat: the counts line printed after the last row.
  std::string countsShown;
};

#endif
