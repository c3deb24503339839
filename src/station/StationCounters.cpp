// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationCounters.h"

#include <cstdio>

void StationCounts::add(Kind kind, std::chrono::steady_clock::time_point started,
                        std::chrono::steady_clock::time_point ended) {
  ++total;
  (kind == Passed ? passed : kind == Failed ? failed : stopped) += 1;
  using TimePoint = std::chrono::steady_clock::time_point;
  if (started != TimePoint() && (firstStart == TimePoint() || started < firstStart))
    firstStart = started;
  if (ended != TimePoint() && ended > lastEnd) lastEnd = ended;
}

std::string StationCounts::yieldText() const {
  const long judged = passed + failed;
  if (judged == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%",
                100.0 * static_cast<double>(passed) / static_cast<double>(judged));
  return text;
}

double StationCounts::spanSeconds() const {
  if (firstStart == std::chrono::steady_clock::time_point() || lastEnd <= firstStart) return 0;
  return std::chrono::duration<double>(lastEnd - firstStart).count();
}

std::string StationCounts::rateText() const {
  const double seconds = spanSeconds();
  // A stopped board was not programmed: it is no board made.
  const long made = passed + failed;
  if (made == 0 || seconds <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(made) * 3600.0 / seconds);
  return text;
}
