// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTERS_H
#define REPORTERS_H

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterPortInfo.h"
#include "BoardRunner.h"
#include "CliOptions.h"

// The width of the terminal on `fd` (TIOCGWINSZ, else $COLUMNS); 0 when unknown.
int terminalColumns(int fd);
// Narrower than this, a bar or a live line has no room: whole lines instead.
constexpr int kNarrowestLiveTerminal = 40;

// Human text on standard error: notes, progress, the outcome. Progress is a
// bar redrawn in place on a terminal at least 40 columns wide, else one line
// per phase at every 10 %.
// What a command finds out (info's facts) is data, and goes to `data`.
class HumanReporter : public BoardReporter {
 public:
  enum ProgressStyle { Bar, Lines, None };
  HumanReporter(Verbosity verbosity, ProgressStyle style, std::FILE* out = stderr,
                std::FILE* data = stdout);

  void started(const BoardRequest& request) override;
  void note(const BoardRequest& request, bool verbose, const std::string& text) override;
  void progress(const BoardRequest& request, Stage phase, unsigned long done,
                unsigned long total) override;
  void finished(const BoardRequest& request, const BoardResult& result) override;

  // Terminal width for the bar (80 when unknown); below 40, lines instead.
  void setWidth(int columns);

 private:
  void print(const std::string& text);
  void endBarLine();
  void drawBar(unsigned long done, unsigned long total, bool final);

  Verbosity verbosity;
  ProgressStyle style;
  std::FILE* out;
  std::FILE* data;
  int width = 80;
  // The phase on screen.
  bool inPhase = false;
  Stage phase = Stage::Read;
  double phaseStart = 0;
  int lastTenth = -1;       // lines: the last 10 % step printed
  int lastBarColumns = -1;  // bar: what was drawn last
  int lastPercent = -1;
  double lastDraw = 0;
  bool barOpen = false;  // the cursor stands at the end of a bar line
};

// JSON Lines on standard output, one object per event, each with "v": 1.
class JsonReporter : public BoardReporter {
 public:
  explicit JsonReporter(std::FILE* out = stdout);

  void started(const BoardRequest& request) override;
  void note(const BoardRequest&, bool, const std::string&) override {}
  void progress(const BoardRequest& request, Stage phase, unsigned long done,
                unsigned long total) override;
  void finished(const BoardRequest& request, const BoardResult& result) override;
  // With the result's word as a gang's table shows it ("ok", "FAILED", "stopped").
  void finished(const BoardRequest& request, const BoardResult& result,
                const std::string& resultWord);

  // `list`: one "port" event per port, then its result.
  void portList(const std::vector<SerialPortInfo>& ports);

  // A run of several boards that ends before they start (a missing file, a
  // report that cannot be written): from now on started() and finished()
  // speak for every one of these devices, and finished() adds the summary.
  void forGangBeforeStart(const std::vector<std::string>& devices);
  // A gang's last event.
  void summary(const std::vector<std::string>& devices, int boards, int ok, int failed, int stopped,
               int code, double seconds);

 private:
  void emit(const std::string& line);
  void emitStarted(const BoardRequest& request);
  void emitFinished(const BoardRequest& request, const BoardResult& result,
                    const std::string& resultWord);
  bool gangBeforeStart = false;
  std::vector<std::string> gangDevices;
  std::mutex mutex;
  std::FILE* out;
  // Progress at most once per whole per cent of a phase, per board.
  struct Last {
    Stage phase = Stage::Read;
    int percent = -1;
  };
  std::map<int, Last> lastBySlot;
};

// Both at once (--json with errors still on standard error).
class TeeReporter : public BoardReporter {
 public:
  TeeReporter(BoardReporter& first, BoardReporter& second) : a(first), b(second) {}
  void started(const BoardRequest& r) override {
    a.started(r);
    b.started(r);
  }
  void note(const BoardRequest& r, bool verbose, const std::string& text) override {
    a.note(r, verbose, text);
    b.note(r, verbose, text);
  }
  void progress(const BoardRequest& r, Stage phase, unsigned long done,
                unsigned long total) override {
    a.progress(r, phase, done, total);
    b.progress(r, phase, done, total);
  }
  void finished(const BoardRequest& r, const BoardResult& result) override {
    a.finished(r, result);
    b.finished(r, result);
  }

 private:
  BoardReporter& a;
  BoardReporter& b;
};

#endif
