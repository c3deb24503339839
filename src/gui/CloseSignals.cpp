// SPDX-License-Identifier: GPL-3.0-or-later
#include "CloseSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The self-pipe: written by the handler, read on the GUI thread.
int pipeEnds[2] = {-1, -1};
std::atomic<bool> active{false};

// How often the GUI thread looks: a close within a tenth of a second.
constexpr int kPollMs = 100;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a close request.
  if (write(pipeEnds[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals(wxTopLevelWindow* window) : window(window), timer(this) {
  bool expected = false;
  if (!active.compare_exchange_strong(expected, true)) return;
  if (pipeEnds[0] < 0 && pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
    active = false;
    return;
  }
  // A request left from an earlier window is not this one's.
  char sink[64];
  while (read(pipeEnds[0], sink, sizeof sink) > 0) {
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous[i]);
  installed = true;
  Bind(wxEVT_TIMER, &CloseOnSignals::onTimer, this);
  timer.Start(kPollMs);
}

CloseOnSignals::~CloseOnSignals() {
  timer.Stop();
  if (!installed) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
  active = false;
}

void CloseOnSignals::onTimer(wxTimerEvent&) {
  char got[16];
  bool signalled = false;
  while (read(pipeEnds[0], got, sizeof got) > 0) signalled = true;
  if (!signalled || closing) return;
  closing = true;
  timer.Stop();
  window->Close(true);
}
