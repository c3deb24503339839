// SPDX-License-Identifier: GPL-3.0-or-later
#include "EchoBlocks.h"

void EchoBlocks::add(unsigned char byte) {
  // Once per flash byte: no formatting machinery.
  static const char digits[] = "0123456789ABCDEF";
  pending += digits[byte >> 4];
  pending += digits[byte & 0x0F];
  pending += ' ';
}

wxString EchoBlocks::take() {
  if (pending.empty()) return wxString();
  wxString row = pending + "\n";
  pending.clear();
  return row;
}
