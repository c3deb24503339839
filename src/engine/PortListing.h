// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PORTLISTING_H
#define PORTLISTING_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <vector>

// The listing command of port discovery: fixed, nothing in it comes from the user.
inline constexpr char kPortListingCommand[] = "bash -c \"ls -l /dev/ttyUSB*\" ";
// `ls` ends in milliseconds; a command still running after this is stopped.
constexpr int kShellCommandTimeoutMs = 5000;

// One non-empty line of the listing: its port entry, and whether the line
// was a character device ("crw...") rather than something else ("None").
struct PortListingEntry {
  wxString entry;
  bool device = false;
};
std::vector<PortListingEntry> portListingEntries(const wxString& listing);

// The port entries of a long listing of /dev/ttyUSB*: the device name for each
// character device line ("crw..."), "None" for any other non-empty line.
wxArrayString parsePortListing(const wxString& listing);

#endif
