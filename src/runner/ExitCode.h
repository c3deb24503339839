// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EXITCODE_H
#define EXITCODE_H

// One exit code per kind of failure, so that a script can tell them apart.
// A board's result carries one (BoardResult::code), zelmprog exits with it.
// The numbers are part of zelmprog's interface: never renumber them.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,       // the command line is wrong; nothing was opened
  kExitFile = 2,        // unreadable, not HEX, bad HEX, too large for the chip
  kExitPort = 3,        // missing, cannot be opened, in use, not a terminal, permission
  kExitAdapter = 4,     // no reply within the bound, hang-up, garbage, a reply too many
  kExitChip = 5,        // no chip, unknown chip, not the chip asked for
  kExitVerify = 6,      // verify difference, blank-check failure, lock not taken
  kExitSomeFailed = 7,  // several boards: some failed, or all for different reasons
  kExitStopped = 130,
};

#endif
