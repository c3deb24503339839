#ifndef ZELMPROG_RUNNER_H
#define ZELMPROG_RUNNER_H

#include "CliOptions.h"

// Carries out a parsed command line: finds the port(s), loads the input file,
// runs the board and reports; returns the exit code. Usage errors are found
// here too before any port is opened.
int runInvocation(const Invocation& invocation);

#endif
