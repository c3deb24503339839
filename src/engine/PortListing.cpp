// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortListing.h"

namespace {

// The non-empty lines of `text`, split at line feeds.
std::vector<wxString> listingLines(const wxString& text) {
  std::vector<wxString> lines;
  wxString line;
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    if (*it == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += *it;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The entry for one listing line; `device` tells whether the line was a
// character device. The name is the third "/"-piece, so "... /dev/ttyUSB0"
// gives ttyUSB0; empty pieces between neighbouring "/" count.
wxString portEntry(const wxString& line, bool& device) {
  device = line.StartsWith("crw");
  if (!device) return "None";
  int piece = 0;
  wxString name;
  for (wxString::const_iterator it = line.begin(); it != line.end(); ++it) {
    if (*it == '/') {
      if (++piece > 2) break;
    } else if (piece == 2) {
      name += *it;
    }
  }
  return name;
}

}  // namespace

std::vector<PortListingEntry> portListingEntries(const wxString& listing) {
  std::vector<PortListingEntry> entries;
  for (const wxString& line : listingLines(listing)) {
    PortListingEntry entry;
    entry.entry = portEntry(line, entry.device);
    entries.push_back(entry);
  }
  return entries;
}

wxArrayString parsePortListing(const wxString& listing) {
  wxArrayString entries;
  for (const PortListingEntry& entry : portListingEntries(listing)) entries.Add(entry.entry);
  return entries;
}
