// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DRAVIK_H
#define DRAVIK_H

#include <wx/string.h>

// Bit `position` of `number`, 0 for the least significant.
int getBit(int number, int position);

// What detection learned about the chip in the target, and its texts.
class Dravik {
 public:
  Dravik();
  void Init();

  wxString getName();
  wxString getManufactured();
  wxString getLockMode();
  // The lock mode the lock bits name on this chip: 1 to 4, 0 for none.
  int lockModeNumber() const;
  // getLockMode's text for a mode: "Mode 1, no lock protection", "Mode 2",
  // "Mode 3", "Mode 4"; "Unknown" for any other number.
  static wxString lockModeText(int mode);

  // Flash size of the named chip in bytes, 0 for a chip the record does not name.
  unsigned flashSize() const;

  unsigned char manufactureCode;
  unsigned char chipNameCode;
  // nameCode and clockType are zeroed by Init and read by nothing: kept for the interface.
  unsigned char nameCode;
  unsigned char clockType;
  unsigned char type;
  unsigned char lockbits;

  // The getters print a line on standard output for each name they give;
  // a record of the command line or the station, whose standard output is
  // not the getters', is made with it off. Init leaves it as it is.
  bool printDiagnostics = true;

  static int DRAVIK_89S51;
  static int DRAVIK_89S52;
  static int DRAVIK_89S8253;
};

#endif
