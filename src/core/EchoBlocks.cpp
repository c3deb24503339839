#include "EchoBlocks.h"

void EchoBlocks::add(unsigned char byte) { pending += wxString::Format("%02X ", byte); }

wxString EchoBlocks::take() {
  if (pending.empty()) return wxString();
  wxString row = pending + "\n";
  pending.clear();
  return row;
}
