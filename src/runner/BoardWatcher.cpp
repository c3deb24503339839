// SPDX-License-Identifier: GPL-3.0-or-later
#include "BoardWatcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

BoardWatcher::BoardWatcher(PortSpec port, std::string logFile)
    : port(std::move(port)), logFile(std::move(logFile)) {
  probe.setLogFile(wxString());
}

BoardWatcher::~BoardWatcher() { close(); }

void BoardWatcher::adopt(std::shared_ptr<Link> link, bool reopenWhenLost) {
  current = std::move(link);
  own = false;
  reopenAdopted = reopenWhenLost;
  if (current) {
    probe.setLink(current);
    opened = true;
  }
}

bool BoardWatcher::open(std::string& why) {
  if (current) return true;
  // As a single run opens its port, with the opening's lines in the board's log.
  PortOpening opening = openBoardPort(port, logFile);
  current = std::move(opening.link);
  why = opening.failure;
  if (!current) return false;
  own = true;
  opened = true;
  probe.setLink(current);
  return true;
}

bool BoardWatcher::waitFor(bool chip, const Stopping& stopping, const Listener& listener,
                           int periodMs) {
  const auto period = std::chrono::milliseconds(periodMs);
  int inARow = 0;
  const int needed = chip ? kPlacedDetections : 1;
  Clock::time_point next = Clock::now();
  while (!stopping()) {
    std::string why;
    if (!open(why)) {
      listener(Event::CannotOpen, why);
      inARow = 0;
    } else {
      const BoardPresence found = probeBoard(probe, why);
      // A stop while waiting ends the wait, whatever the probe found.
      if (stopping()) break;
      if (found == BoardPresence::Lost) {
        listener(Event::Lost, why);
        // A port opened here is opened anew (the adapter may be plugged in again).
        if (own ? !keepOwn : reopenAdopted) {
          probe.closePort();
          current.reset();
        }
        inARow = 0;
      } else if ((found == BoardPresence::Chip) == chip) {
        if (++inARow >= needed) return true;
      } else {
        inARow = 0;
        listener(chip ? Event::NoBoard : Event::BoardThere, std::string());
      }
    }
    next += period;
    const Clock::time_point now = Clock::now();
    if (next < now) next = now;
    // Short naps: a stop (a signal handler's store) is seen within 20 ms.
    while (!stopping() && Clock::now() < next)
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(20), next - Clock::now()));
  }
  return false;
}

void BoardWatcher::close() {
  probe.closePort();
  current.reset();
}
