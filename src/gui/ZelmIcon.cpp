// SPDX-License-Identifier: GPL-3.0-or-later
// The window's icon: the SVG the package installs for the menu entry, kept
// here byte for byte (a test compares the two) so that the window has it
// wherever the program runs from, installed or in the build tree.
#include "ZelmIcon.h"

#include <wx/bmpbndl.h>
#include <wx/icon.h>

const char kZelmIconSvg[] = R"SVG(<?xml version="1.0" encoding="UTF-8"?>
<!-- ZelmProgrammer: a DIP-40 microcontroller with a write arrow. -->
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3b4252"/>
      <stop offset="1" stop-color="#1f232b"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="40" fill="#2a7f62"/>
  <g fill="#d8dee9">
    <rect x="38" y="52" width="28" height="14" rx="3"/>
    <rect x="38" y="86" width="28" height="14" rx="3"/>
    <rect x="38" y="120" width="28" height="14" rx="3"/>
    <rect x="38" y="154" width="28" height="14" rx="3"/>
    <rect x="38" y="188" width="28" height="14" rx="3"/>
    <rect x="190" y="52" width="28" height="14" rx="3"/>
    <rect x="190" y="86" width="28" height="14" rx="3"/>
    <rect x="190" y="120" width="28" height="14" rx="3"/>
    <rect x="190" y="154" width="28" height="14" rx="3"/>
    <rect x="190" y="188" width="28" height="14" rx="3"/>
  </g>
  <rect x="60" y="36" width="136" height="184" rx="10" fill="url(#body)"/>
  <path d="M108 36 a20 20 0 0 0 40 0 z" fill="#2a7f62"/>
  <circle cx="82" cy="66" r="7" fill="#4c566a"/>
  <path d="M128 84 v58 h-26 l26 40 l26 -40 h-26" fill="#ffd166" stroke="#ffd166"
        stroke-width="14" stroke-linejoin="round" stroke-linecap="round"/>
</svg>
)SVG";

wxIconBundle zelmIcons() {
  wxIconBundle icons;
  const wxBitmapBundle drawing = wxBitmapBundle::FromSVG(kZelmIconSvg, wxSize(256, 256));
  if (!drawing.IsOk()) return icons;
  // The sizes title bars, task bars and switchers ask for.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const wxBitmap bitmap = drawing.GetBitmap(wxSize(size, size));
    if (!bitmap.IsOk()) continue;
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    if (icon.IsOk()) icons.AddIcon(icon);
  }
  return icons;
}
