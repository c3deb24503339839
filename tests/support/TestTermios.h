// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTTERMIOS_H
#define TESTTERMIOS_H

#include <termios.h>

#include <string>

// A terminal's settings as the tests set and compare them.

// Raw mode (cfmakeraw) on `fd`, the rest of its settings kept; false when
// they cannot be read or set.
bool setRawMode(int fd);

// `fd` set up as the engine sets up its port: 9600 baud, 8N1, no flow
// control, nothing pending; false when it cannot be set.
bool setAsEngine(int fd);

// Settings no program of ours would leave: cooked mode at 19200 baud with
// 7 data bits and parity. Returns them as read back; false when they could
// not be set.
bool setCookedAt19200(int fd, termios& readBack);

// What differs between the settings of `fd` now and `expected` (flags,
// speeds, VMIN and VTIME), as "c_lflag 0x... not 0x..." texts; "" when
// nothing does.
std::string settingsDiffer(int fd, const termios& expected);

#endif
