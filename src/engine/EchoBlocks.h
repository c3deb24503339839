// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ECHOBLOCKS_H
#define ECHOBLOCKS_H

#include <wx/string.h>

// The report-area echo of a byte run: "%02X " per byte, handed over in rows of
// ten, each ended by a line break. One ever-growing wrapped paragraph makes the
// text control lay everything out again on every append; rows keep that cheap.
class EchoBlocks {
 public:
  static const unsigned kRowLength = 10;

  // True at the bytes where the pending row goes out and the gauge moves.
  static bool startsRow(unsigned long address) { return address % kRowLength == 0; }

  void add(unsigned char byte);
  // The pending groups with their line break, or empty; nothing is pending afterwards.
  wxString take();

 private:
  wxString pending;
};

#endif
