// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNPORTS_H
#define RUNPORTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "PortName.h"

// What a run on several ports (a gang, a station) needs to know of them
// before it opens any.

// The port as tables and line prefixes show it: "ttyUSB1", "pts/3",
// "serial/by-id/usb-FTDI_...", "sim:89S52" ("/dev/" dropped).
std::string shortPortName(const PortSpec& port);

// Two device paths name one device: they resolve to one file, or both are
// device nodes of the same device number (a node made elsewhere, a bind mount).
bool sameDevice(const std::string& a, const std::string& b);

// The first two ports (by index) that name one device; false when all differ.
// Simulated ports are each an adapter of their own and never clash.
bool findDuplicatePorts(const std::vector<PortSpec>& ports, std::size_t& first,
                        std::size_t& second);

// One log file name per port for --log-dir: the short name with '/' as '_'
// and ".log"; names that would clash (sim:89S52 twice) get "-SLOT" added.
std::vector<std::string> logFileNames(const std::vector<PortSpec>& ports);

// The adapter's USB serial number (sysfs, through libudev) per port; "" where
// none is known (a pseudo-terminal, sim:, a device without one).
std::vector<std::string> adapterSerials(const std::vector<PortSpec>& ports);

#endif
