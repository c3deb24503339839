// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef COMMANDDISPATCH_H
#define COMMANDDISPATCH_H

#include <memory>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "CliOptions.h"
#include "PortName.h"

// Carries out a parsed command line: finds the port(s), loads the input file,
// runs the board and reports; returns the exit code. Usage errors are found
// here too before any port is opened.
int runInvocation(const Invocation& invocation);

struct Job;
// A command with ports and boards; `job` is the job file a run carries out (null for none).
int runCommand(const Invocation& invocation, const Job* job);

// The pieces, for a runner of several boards.

// The ports a run is for, from every way of naming them: -P (in order),
// --ports-from, --all-ports; with none of those, $ZELMPROG_PORT, else the
// only adapter port present. Two names of one device are refused. Nothing is
// opened: a failure (code 1, 2 or 3) needs no port closed.
struct PortChoice {
  int code = 0;  // an ExitCode; 0 when `ports` holds the choice
  std::string error;
  std::vector<std::string> hints;
  std::vector<PortSpec> ports;
};
PortChoice choosePorts(const Invocation& invocation);

// The input file of write and verify, read once, whole, and converted in
// memory: the boards' image, and in `source` the run's; null with `error`
// set (exit code 2).
struct ProductionImage;
std::shared_ptr<const ImageData> loadInput(const Invocation& invocation,
                                           std::shared_ptr<const ProductionImage>& source,
                                           std::string& error);

// One board's request: the command line's job on `port`, as board `slot`.
BoardRequest requestFor(const Invocation& invocation, const PortSpec& port, int slot,
                        std::shared_ptr<const ImageData> image);

#endif
