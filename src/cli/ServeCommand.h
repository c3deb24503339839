// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROG_SERVECOMMAND_H
#define ZELMPROG_SERVECOMMAND_H

// zelmprog serve: a station without a window under remote control, until
// SIGTERM or SIGINT. `argv[0]` is "serve". Returns the exit code.
int serveCommand(int argc, char** argv);

extern const char kServeUsage[];

#endif
