// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog: the command-line programmer. Parsing and running live in the
// library beside it; this only hands over and passes the exit code on.
#include <wx/init.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CliOptions.h"
#include "CommandDispatch.h"
#include "ExitCode.h"
#include "StandardDescriptors.h"

namespace {

// Data that never reached standard output (a full disk, a reader gone) is
// work not done: say so, and never exit 0 for it. The exit's own flush would
// drop the error unseen.
int withStandardOutputWritten(int code) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return code;
  const int why = errno;
  std::fprintf(stderr, "zelmprog: error: Could not write standard output%s%s\n", why ? ": " : "",
               why ? std::strerror(why) : "");
  return code == kExitOk ? kExitFile : code;
}

}  // namespace

int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) return kExitUsage;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.run) return withStandardOutputWritten(parsed.exitCode);

  wxInitializer initializer;
  if (!initializer.IsOk()) {
    std::fputs("zelmprog: error: wxWidgets could not be initialised\n", stderr);
    return kExitUsage;
  }
  return withStandardOutputWritten(runInvocation(parsed.invocation));
}
