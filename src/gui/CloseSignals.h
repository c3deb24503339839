// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CLOSESIGNALS_H
#define CLOSESIGNALS_H

#include <wx/timer.h>
#include <wx/toplevel.h>

#include <csignal>

// SIGTERM, SIGHUP and SIGINT close `window` as its close box does, so that
// its job stops after the exchange under way and sends its closing commands.
// The handler only writes to a pipe; the GUI thread reads it from a timer,
// so no widget is touched from the handler. One at a time per process; the
// handlers that were there are put back when it goes.
class CloseOnSignals : public wxEvtHandler {
 public:
  explicit CloseOnSignals(wxTopLevelWindow* window);
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

  // The signals it answers, for tests and for the manual.
  static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

 private:
  void onTimer(wxTimerEvent& event);

  wxTopLevelWindow* window;
  wxTimer timer;
  bool installed = false;
  bool closing = false;
  struct sigaction previous[3];
};

#endif
