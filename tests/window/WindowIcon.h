// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WINDOWICON_H
#define WINDOWICON_H

#include <cstdint>
#include <string>
#include <vector>

// One icon a window offers the window manager (_NET_WM_ICON): its size and
// its pixels as ARGB, row by row.
struct OfferedIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// The icons the X window `window` offers on the display `display` (DISPLAY
// when empty); none when it offers none or the display cannot be reached.
std::vector<OfferedIcon> offeredIcons(unsigned long window, const std::string& display = "");

#endif
