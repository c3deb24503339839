// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JOBVIEW_H
#define JOBVIEW_H

#include <wx/string.h>

// The stages of the flash jobs: programming erases, then writes; verifying
// and reading (the blank check too) are one stage each.
enum class Stage { Erase, Write, Verify, Read };

// What a long operation shows while it runs: the gauge (the progressBar role),
// the report area (the repportWindow role) and the status line. The window
// implements it by posting each call to its GUI thread, in order; tests record
// the calls. Engine code never sees a widget.
class JobView {
 public:
  virtual ~JobView() = default;

  virtual void setProgressRange(int range) = 0;
  virtual void setProgressValue(int value) = 0;

  // A stage begins, with its total (bytes; 1 for the erase), before its
  // first progress value. The gauge has no use for it.
  virtual void beginStage(Stage, unsigned long) {}

  virtual void clearRepport() = 0;
  virtual void appendRepport(const wxString& text) = 0;

  virtual void setStatus(const wxString& text) = 0;

  // The last call a job makes; the window then enables its commands again.
  virtual void jobEnded() = 0;
};

#endif
