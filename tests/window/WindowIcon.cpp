// SPDX-License-Identifier: GPL-3.0-or-later
// Xlib stays in this file: its macros (None, Bool, Status) clash with GoogleTest's names.
#include "WindowIcon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

std::vector<OfferedIcon> offeredIcons(unsigned long window, const std::string& display) {
  std::vector<OfferedIcon> icons;
  Display* d = XOpenDisplay(display.empty() ? std::getenv("DISPLAY") : display.c_str());
  if (!d) return icons;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items as longs: width, height, then the pixels, per icon.
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long w = items[at], h = items[at + 1];
      if (w == 0 || h == 0 || at + 2 + w * h > count) break;
      OfferedIcon icon;
      icon.width = static_cast<int>(w);
      icon.height = static_cast<int>(h);
      for (unsigned long i = 0; i < w * h; ++i)
        icon.argb.push_back(static_cast<std::uint32_t>(items[at + 2 + i]));
      icons.push_back(icon);
      at += 2 + w * h;
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return icons;
}
