// SPDX-License-Identifier: GPL-3.0-or-later
// The station window under Xvfb: the time a tile takes to come, from
// addPort to the events it caused handled, for the 1st, 8th, 32nd and 64th
// tile (each add lays out every tile again). A hot-plugged adapter's tile
// must appear within 1 s of udev's add in an emulated machine that runs
// about ten times slower than this one, the pick-up included.
#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "BenchSupport.h"
#include "StationFrame.h"

namespace {

constexpr int kTiles = 64;
constexpr double kFirstTargetMs = 100, kLaterTargetMs = 50;

void pumpFor(double seconds) {
  const double until = bench::wallSeconds() + seconds;
  while (bench::wallSeconds() < until) wxYield();
}

}  // namespace

int main(int, char** argv) {
  const char* const firstName = "station: the first tile added, addPort to shown";
  const char* const laterName = "station: the slowest of tiles 2-64, addPort to shown";
  int wxArgc = 1;
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, argv)) {
    std::printf("no display: run under xvfb-run\n");
    bench::printResult(firstName, "no display", "<= 100 ms", false);
    return 0;
  }
  wxTheApp->CallOnInit();
  wxTheApp->SetExitOnFrameDelete(false);
  {
    ScopedWorkDir work;
    StationFrame* frame = new StationFrame(nullptr);
    frame->Show();
    // The adapters this machine has are tiles already: the first added is
    // then not the first tile.
    const std::size_t before = frame->tileCount();
    pumpFor(0.5);
    double first = 0, slowest = 0;
    for (int n = 1; n <= kTiles; ++n) {
      const double t0 = bench::wallSeconds();
      frame->addPort("sim:89S52");
      wxYield();
      const double ms = (bench::wallSeconds() - t0) * 1000;
      if (n == 1)
        first = ms;
      else
        slowest = std::max(slowest, ms);
      if (n == 1 || n == 8 || n == 32 || n == 64) std::printf("tile %d: %.1f ms\n", n, ms);
    }
    const bool all = frame->tileCount() == before + kTiles;
    bench::printResult(firstName, bench::format("%.1f ms", first), "<= 100 ms",
                       all && first <= kFirstTargetMs);
    bench::printResult(laterName, bench::format("%.1f ms", slowest), "<= 50 ms",
                       all && slowest <= kLaterTargetMs);
    frame->Destroy();
    pumpFor(0.3);
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
