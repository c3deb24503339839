// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationLayout.h"

#include <wx/display.h>

#include <algorithm>

TileGrid stationTileGrid(wxSize area, std::size_t count, int gap) {
  TileGrid best;
  const int n = static_cast<int>(std::max<std::size_t>(count, 1));
  const int width = std::max(area.x, 1), height = std::max(area.y, 1);
  const int maxCols = std::max(1, std::min(n, width / (kTileMinWidth + gap)));
  // The shape whose tiles are tallest, then widest: PASS and FAIL grow with
  // the tile's height, and a wide tile keeps the port's name whole.
  double bestScore = -1;
  for (int cols = 1; cols <= maxCols; ++cols) {
    const int rows = (n + cols - 1) / cols;
    const int w = width / cols - gap, h = height / rows - gap;
    if (w < kTileMinWidth && cols > 1) continue;
    // A tile wider than three times its height gains nothing from the width.
    const double score = std::min<double>(h, w / 2.2);
    if (score > bestScore) {
      bestScore = score;
      best.cols = cols;
      best.rows = rows;
      best.tile = wxSize(std::max(w, kTileMinWidth), std::max(h, 1));
    }
  }
  return best;
}

wxRect stationFirstRect(const wxWindow* window, wxSize wanted) {
  int index = window ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
  if (index == wxNOT_FOUND) index = 0;
  const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
  // The frame's size holds the title bar and borders the desktop adds.
  const wxSize size(std::min(wanted.x, area.width), std::min(wanted.y, area.height));
  return wxRect(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2, size.x,
                size.y);
}
