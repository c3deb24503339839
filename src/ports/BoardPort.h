// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BOARDPORT_H
#define BOARDPORT_H

#include <wx/string.h>

#include <memory>
#include <string>

#include "Link.h"

// A board's port: what the engine opens, as a front end named it.
struct PortSpec {
  enum Kind { Device, Simulated } kind = Device;
  std::string given;    // as typed: "ttyUSB0", "pts/3", "sim:89S52"
  std::string device;   // "/dev/ttyUSB0", "/dev/pts/3", "sim:89S52"
  std::string simChip;  // Simulated: "89S51", "89S52", "89S8253" or "none"
};

struct PortOpening {
  std::shared_ptr<Link> link;  // null when the port could not be opened
  std::string failure;         // why, for the user
  // A path outside /dev: the low-latency note for the caller's log (a name
  // under /dev has it in the log already, as the window's engine writes it).
  wxString lowLatencyNote;
  // What the low-latency request came to, whichever the path (for -v).
  wxString latencyNote;
  explicit operator bool() const { return link != nullptr; }
};

// Opens a board's port: sim: in this process; a name under /dev as the window
// opens its port, with the same lines in the log at `logFile` (its bytes; ""
// for none); any other path (a symbolic link the user made) as it stands. No
// engine is needed: the caller hands the link to the engine that uses it.
PortOpening openBoardPort(const PortSpec& port, const std::string& logFile);

#endif
