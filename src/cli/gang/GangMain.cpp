// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog's way into the gang: the command line's choices made into settings.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "CommandFiles.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "GangRunner.h"
#include "Reporters.h"
#include "RunPorts.h"

int runGang(const Invocation& inv, const std::vector<PortSpec>& ports, const BoardRequest& job,
            std::shared_ptr<ProductionRun> production) {
  const auto usage = [](const std::string& what) {
    std::fprintf(stderr, "zelmprog: %s\nRun 'zelmprog --help' for usage.\n", what.c_str());
    return static_cast<int>(kExitUsage);
  };
  // Past the usage checks every run ends with its results: with --json, one
  // per board and the summary.
  const auto fileError = [&](const std::string& what) {
    std::fprintf(stderr, "zelmprog: error: %s\n", what.c_str());
    if (inv.json) {
      JsonReporter json(stdout);
      json.forGangBeforeStart(deviceNames(ports));
      BoardResult result;
      result.code = kExitFile;
      result.error = what;
      json.started(job);
      json.finished(job, result);
    }
    return static_cast<int>(kExitFile);
  };

  std::size_t first = 0, second = 0;
  if (findDuplicatePorts(ports, first, second))
    return usage("ports " + ports[first].given + " and " + ports[second].given +
                 " are one device; each adapter may be named once");
  // One log for several boards is the mix that --log-dir exists to avoid.
  if (ports.size() > 1 && !inv.logFile.empty() && inv.logDir.empty())
    return usage("--log writes the log of one board; with several, use --log-dir DIR");

  GangSettings settings;
  settings.failFast = inv.failFast;
  settings.repeat = inv.repeat;
  settings.reportFile = inv.reportFile;
  settings.logDir = inv.logDir;
  settings.production = std::move(production);
  // As for one board: --json keeps standard error to errors unless -v.
  settings.verbosity =
      inv.json ? (inv.verbosity == Verbosity::Verbose ? Verbosity::Normal : Verbosity::Quiet)
               : inv.verbosity;
  settings.jsonOut = inv.json ? stdout : nullptr;
  // The table is data, but --json keeps standard output to the JSON.
  settings.tableFd = inv.json ? STDERR_FILENO : STDOUT_FILENO;
  const int columns = terminalColumns(STDERR_FILENO);
  if (columns > 0) settings.columns = columns;
  // Live lines need room; on a narrow terminal, whole lines as off one.
  settings.style = isatty(STDERR_FILENO) && settings.columns >= kNarrowestLiveTerminal
                       ? GangConsole::Live
                       : GangConsole::Lines;

  std::string error;
  if (!settings.logDir.empty() && !makeDirectories(settings.logDir, error))
    return fileError("the log folder " + shownName(settings.logDir) + ": " + error);
  if (!settings.reportFile.empty() && !reportWritable(settings.reportFile, error))
    return fileError("the report " + shownName(settings.reportFile) + ": " + error);
  if (!settings.logDir.empty()) {
    std::vector<std::string> logs;
    for (const std::string& name : logFileNames(ports))
      logs.push_back(settings.logDir + "/" + name);
    if (!prepareBoardLogs(inv, logs, error)) return fileError(error);
  }

  const std::vector<std::string> serials = adapterSerials(ports);
  std::vector<GangBoard> boards;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    GangBoard board;
    board.port = ports[i];
    board.serial = serials[i];
    boards.push_back(board);
  }
  GangRunner runner(job, std::move(boards), settings);
  return runner.run().exitCode;
}
