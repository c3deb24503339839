// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PORTNAME_H
#define PORTNAME_H

#include <string>
#include <vector>

#include "BoardPort.h"  // PortSpec: what the engine opens, as the command line named it

// A name under /dev, an absolute path, a path relative to the working folder
// ("./x", "../x"), or sim:CHIP. False with `error` set for a name that can be
// no port (empty, one that climbs out of /dev such as "pts/../x", sim:UNKNOWN).
bool parsePortName(const std::string& given, PortSpec& port, std::string& error);

// The devices of `ports`, in order ("/dev/ttyUSB0", "sim:89S52").
std::vector<std::string> deviceNames(const std::vector<PortSpec>& ports);

// The port names of a --ports-from text, in order: one a line; "#" starts a
// comment anywhere on a line; blanks around a name, blank lines, CR line ends
// and a UTF-8 byte-order mark at the start are dropped.
std::vector<std::string> portNamesFromText(const std::string& text);

// The same, from a file; false with `error` set when it cannot be read.
bool readPortsFile(const std::string& path, std::vector<std::string>& names, std::string& error);

// The device nodes an adapter may be on: /dev/ttyUSB* and /dev/ttyACM*, in
// natural order (ttyUSB2 before ttyUSB10). Looks at names only, opens nothing.
std::vector<std::string> adapterPortsPresent(const std::string& devDir = "/dev");

// The canonical file behind a device path (symlinks resolved), to tell two
// names of one device apart; the path itself when it cannot be resolved.
std::string canonicalDevice(const std::string& device);

#endif
