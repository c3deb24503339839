// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JOBFILERUN_H
#define JOBFILERUN_H

#include <string>
#include <vector>

#include "CliOptions.h"
#include "PortName.h"

// `zelmprog run JOB.toml`: the job file read, its image checked against the
// SHA-256 it names, and the write it fixes carried out. Returns the exit code.
int runJob(const Invocation& invocation);

// write --save-job: what the write was given, as a job file. False with the
// reason in `error`.
bool saveJobFile(const Invocation& invocation, const std::vector<PortSpec>& ports,
                 std::string& error);

#endif
