// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROG_PHASEVIEW_H
#define ZELMPROG_PHASEVIEW_H

#include "BoardRunner.h"
#include "JobView.h"

// The engine's gauge calls, as phases with done and total. The gauge counts
// from 0 to total - 1 every tenth byte and drops to 0 at the end; a phase's
// done never goes back and reaches total only when the job did all its work.
class PhaseView : public JobView {
 public:
  PhaseView(const BoardRequest& request, BoardReporter& reporter)
      : request(request), reporter(reporter) {}

  void begin(Phase phase, unsigned long total) {
    current = phase;
    this->total = total;
    done = 0;
    active = true;
    reporter.progress(request, current, 0, total);
  }
  // programImage erases first: the gauge's first value (byte 0) ends the erase.
  void beginEraseThenWrite() {
    begin(Phase::Erase, 1);
    eraseFirst = true;
  }
  // Read with the adapter's count: the total is known once "b" is answered.
  void beginWhenRangeKnown(Phase phase) {
    current = phase;
    active = false;
    waitingForRange = true;
  }
  void finish() {
    if (eraseFirst) endErase();
    if (waitingForRange) begin(current, 0);
    if (!active) return;
    if (done < total) reporter.progress(request, current, total, total);
    active = false;
  }
  void setProgressRange(int range) override {
    const unsigned long newTotal = range < 0 ? 0 : static_cast<unsigned long>(range) + 1;
    if (eraseFirst) {
      writeTotal = newTotal;
      return;
    }
    if (waitingForRange) {
      waitingForRange = false;
      begin(current, newTotal);
      return;
    }
    if (active && newTotal != total) {
      total = newTotal;
      reporter.progress(request, current, done, total);
    }
  }
  void setProgressValue(int value) override {
    if (eraseFirst) endErase();
    if (!active || value <= 0) return;
    const unsigned long v = static_cast<unsigned long>(value);
    if (v <= done || v >= total) return;
    done = v;
    reporter.progress(request, current, done, total);
  }
  void clearRepport() override {}
  void appendRepport(const wxString&) override {}
  void setStatus(const wxString&) override {}
  void jobEnded() override {}

 private:
  void endErase() {
    eraseFirst = false;
    reporter.progress(request, Phase::Erase, 1, 1);
    begin(Phase::Write, writeTotal);
  }

  const BoardRequest& request;
  BoardReporter& reporter;
  Phase current = Phase::Read;
  unsigned long total = 0;
  unsigned long done = 0;
  unsigned long writeTotal = 0;
  bool active = false;
  bool eraseFirst = false;
  bool waitingForRange = false;
};

#endif
