// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONLAYOUT_H
#define STATIONLAYOUT_H

#include <wx/gdicmn.h>
#include <wx/window.h>

#include <cstddef>

// How the station's tiles share the area they have: every tile in sight, as
// large as the area allows, and not narrower than a port's name needs.
struct TileGrid {
  int cols = 1, rows = 1;
  wxSize tile;  // each tile's size, gaps taken out
};
// `gap`: the space around each tile. With more tiles than fit at the
// narrowest width, the rows go on below (the area scrolls).
TileGrid stationTileGrid(wxSize area, std::size_t count, int gap);
constexpr int kTileMinWidth = 120;

// The window's first size and place on the screen it opens on: within the
// display's client area (panels and docks taken out), at most `wanted`.
wxRect stationFirstRect(const wxWindow* window, wxSize wanted);

#endif
