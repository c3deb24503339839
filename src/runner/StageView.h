// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STAGEVIEW_H
#define STAGEVIEW_H

#include "BoardRunner.h"
#include "JobView.h"

// The engine's stages and progress values, as a board's phases with done and
// total. The engine names each stage and its total before the stage's first
// value; done never goes back within a phase and reaches total only when the
// runner saw the job do all its work (finish). The gauge's range and the
// value 0 it drops to at the end say nothing here.
class StageView : public JobView {
 public:
  StageView(const BoardRequest& request, BoardReporter& reporter)
      : request(request), reporter(reporter) {}

  // A stage the engine went on from (the erase before the write) ended whole.
  void beginStage(Stage stage, unsigned long stageTotal) override {
    if (active && done < total) reporter.progress(request, current, total, total);
    current = stage;
    total = stageTotal;
    done = 0;
    active = true;
    reporter.progress(request, current, 0, total);
  }
  // The job ended well: its last stage is complete.
  void finish() {
    if (!active) return;
    if (done < total) reporter.progress(request, current, total, total);
    active = false;
  }
  void setProgressRange(int) override {}
  void setProgressValue(int value) override {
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
  const BoardRequest& request;
  BoardReporter& reporter;
  Stage current = Stage::Read;
  unsigned long total = 0;
  unsigned long done = 0;
  bool active = false;
};

#endif
