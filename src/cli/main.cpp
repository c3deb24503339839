// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog: the command-line programmer. Parsing and running live in the
// library beside it; this only hands over and passes the exit code on.
#include <wx/init.h>

#include <cstdio>

#include "CliOptions.h"
#include "ExitCode.h"
#include "Runner.h"
#include "StandardDescriptors.h"

int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) return kExitUsage;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.run) return parsed.exitCode;

  wxInitializer initializer;
  if (!initializer.IsOk()) {
    std::fputs("zelmprog: error: wxWidgets could not be initialised\n", stderr);
    return kExitUsage;
  }
  return runInvocation(parsed.invocation);
}
