// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONCOUNTERS_H
#define STATIONCOUNTERS_H

#include <chrono>
#include <string>

// Boards counted since the window opened or since Reset. A stopped board
// (Stop, a tile switched off, the window closed) is neither passed nor
// failed: it counts apart and stays out of the yield.
struct StationCounts {
  long total = 0, passed = 0, failed = 0, stopped = 0;
  // The span the boards took: from the first board's start to the last one's end.
  std::chrono::steady_clock::time_point firstStart{}, lastEnd{};

  enum Kind { Passed, Failed, Stopped };
  void add(Kind kind, std::chrono::steady_clock::time_point started = {},
           std::chrono::steady_clock::time_point ended = {});
  // passed / (passed + failed): "100.0 %", "-" without such boards.
  std::string yieldText() const;
  // Boards passed or failed an hour over the span the boards took; "-"
  // before such a board has ended.
  std::string rateText() const;
  double spanSeconds() const;
};

#endif
