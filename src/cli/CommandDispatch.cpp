// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandDispatch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "AdapterPortInfo.h"
#include "BoardRunner.h"
#include "CommandFiles.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "GangRunner.h"
#include "JobFile.h"
#include "JobFileRun.h"
#include "PortName.h"
#include "Production.h"
#include "RecordsStore.h"
#include "Reporters.h"
#include "RunPorts.h"
#include "StopSignals.h"

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "zelmprog: %s\nRun 'zelmprog --help' for usage.\n", what.c_str());
  return kExitUsage;
}

// Reporters for this run: human text on stderr, and the JSON on stdout.
struct Reporting {
  explicit Reporting(const Invocation& inv)
      : human(inv.json
                  ? (inv.verbosity == Verbosity::Verbose ? Verbosity::Normal : Verbosity::Quiet)
                  : inv.verbosity,
              inv.json                ? HumanReporter::None
              : isatty(STDERR_FILENO) ? HumanReporter::Bar
                                      : HumanReporter::Lines,
              stderr, inv.json ? stderr : stdout),
        tee(human, json),
        reporter(inv.json ? static_cast<BoardReporter&>(tee) : human) {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
      human.setWidth(size.ws_col);
  }
  HumanReporter human;
  JsonReporter json;
  TeeReporter tee;
  BoardReporter& reporter;
};

// A failure found before the board could start, reported as its result.
int failBeforeStart(BoardReporter& reporter, const BoardRequest& request, int code,
                    const std::string& error, const std::vector<std::string>& hints = {}) {
  BoardResult result;
  result.code = code;
  result.error = error;
  result.hints = hints;
  reporter.started(request);
  reporter.finished(request, result);
  return code;
}

int listPorts(const Invocation& inv) {
  const std::vector<SerialPortInfo> ports = listAdapterPorts();
  if (inv.json) {
    JsonReporter(stdout).portList(ports);
  } else if (!ports.empty() || inv.verbosity != Verbosity::Quiet) {
    // The rows are data, which -q keeps; "none found" is talk.
    std::fputs(formatPortList(ports).c_str(), ports.empty() ? stderr : stdout);
  }
  return kExitOk;
}

}  // namespace

PortChoice choosePorts(const Invocation& inv) {
  PortChoice choice;
  const auto fail = [&](int code, const std::string& error, std::vector<std::string> hints = {}) {
    choice.code = code;
    choice.error = error;
    choice.hints = std::move(hints);
    choice.ports.clear();
    return choice;
  };

  std::vector<std::string> names = inv.ports;
  if (!inv.portsFrom.empty()) {
    std::string why;
    if (!readPortsFile(inv.portsFrom, names, why))
      return fail(kExitFile,
                  "Could not read --ports-from " + shownName(inv.portsFrom) + ": " + why);
  }
  if (inv.allPorts)
    for (const std::string& device : adapterPortsPresent()) names.push_back(device);
  if (names.empty() && !inv.portsFrom.empty())
    return fail(kExitPort, "No port in --ports-from " + shownName(inv.portsFrom));
  if (names.empty() && inv.allPorts)
    return fail(kExitPort, "--all-ports: no adapter port found (/dev/ttyUSB*, /dev/ttyACM*)");

  // The default port: named by the environment, else the only one present.
  bool fromEnvironment = false;
  if (names.empty()) {
    const char* env = std::getenv("ZELMPROG_PORT");
    if (env && *env) {
      names.push_back(env);
      fromEnvironment = true;
    } else {
      const std::vector<std::string> present = adapterPortsPresent();
      if (present.empty())
        return fail(kExitPort, "No adapter port found (looked for /dev/ttyUSB* and /dev/ttyACM*)",
                    {"Plug the adapter in, or name its port with -P or ZELMPROG_PORT"});
      if (present.size() > 1) {
        std::string list;
        for (const std::string& p : present) list += (list.empty() ? "" : ", ") + p;
        return fail(kExitPort, "Several adapter ports: " + list + "; nothing was sent to any",
                    {"Name the one to use with -P, or set ZELMPROG_PORT"});
      }
      names.push_back(present.front());
    }
  }

  for (const std::string& name : names) {
    PortSpec port;
    std::string error;
    if (!parsePortName(name, port, error))
      return fail(kExitUsage, (fromEnvironment ? "ZELMPROG_PORT: " : "") + error);
    for (const PortSpec& other : choice.ports)
      if (port.kind == PortSpec::Device && other.kind == PortSpec::Device &&
          canonicalDevice(port.device) == canonicalDevice(other.device))
        return fail(kExitUsage, "port " + name + " is given twice (as " + other.given + ")");
    choice.ports.push_back(port);
  }
  return choice;
}

std::shared_ptr<const ImageData> loadInput(const Invocation& inv,
                                           std::shared_ptr<const ProductionImage>& source,
                                           std::string& error) {
  source = loadCommandImage(inv, error);
  if (!source) return nullptr;
  // An empty build output would erase the chip and pass as written and verified.
  if (source->filled.bytes.empty()) {
    error = shownName(inv.file) + " holds no bytes to " +
            (inv.command == Command::Write ? "write; nothing was erased" : "verify");
    source.reset();
    return nullptr;
  }
  return source->forBoards(inv.command);
}

BoardRequest requestFor(const Invocation& inv, const PortSpec& port, int slot,
                        std::shared_ptr<const ImageData> image) {
  BoardRequest request;
  request.command = inv.command;
  request.port = port;
  request.slot = slot;
  request.chip = inv.chip;
  request.image = std::move(image);
  request.lockMode = inv.lockMode;
  request.verify = inv.verify;
  request.readAll = inv.readAll;
  request.logFile = inv.logFile;
  if (inv.command == Command::Read) {
    request.output = inv.file;
    request.outputHex = readWritesHex(inv);
  }
  return request;
}

int runInvocation(const Invocation& inv) {
  // A wait on the records database is told as it begins, not after it.
  setRecordsNotice([](const std::string& text) {
    std::fprintf(stderr, "zelmprog: %s\n", text.c_str());
    std::fflush(stderr);
  });
  // The chip record's diagnostic lines would reach standard output.
  if (inv.command == Command::List) return listPorts(inv);
  switch (inv.tool) {
    case Tool::Checksum:
      return runChecksum(inv);
    case Tool::Records:
      return runRecords(inv);
    case Tool::Stats:
      return runStats(inv);
    case Tool::Run:
      return runJob(inv);
    case Tool::Serials:
      return runSerials(inv);
    case Tool::None:
      break;
  }
  return runCommand(inv, nullptr);
}

int runCommand(const Invocation& inv, const Job* job) {
  const PortChoice choice = choosePorts(inv);
  if (choice.code == kExitUsage) return usage(choice.error);

  Reporting reporting(inv);
  BoardReporter& reporter = reporting.reporter;
  // With several boards a failure before they start ends with a result for each and the summary.
  if (inv.json && (choice.ports.size() > 1 || inv.gangRequested()))
    reporting.json.forGangBeforeStart(deviceNames(choice.ports));
  BoardRequest request =
      requestFor(inv, choice.ports.empty() ? PortSpec() : choice.ports.front(), 1, nullptr);
  if (choice.code != 0)
    return failBeforeStart(reporter, request, choice.code, choice.error, choice.hints);

  // The input file, whole and checked, before any port is opened.
  std::shared_ptr<const ProductionImage> source;
  if (inv.command == Command::Write || inv.command == Command::Verify) {
    std::string error;
    request.image = loadInput(inv, source, error);
    if (!request.image) return failBeforeStart(reporter, request, kExitFile, error);
    if (!request.image->warning.empty())
      reporter.note(request, false, "zelmprog: warning: " + request.image->warning);
  }

  // Files named twice, and a log that cannot be written, are found now, not after the job.
  {
    std::string error;
    if (!prepareCommandFiles(inv, error))
      return failBeforeStart(reporter, request, kExitFile, error);
  }

  // The records and the serial numbers, before any board is touched.
  std::shared_ptr<ProductionRun> production;
  {
    int code = 0;
    std::string error, notice;
    const std::string series = job ? jobSeriesName(inv.jobFile, job->serial.series) : "";
    production = openProduction(inv, source, series, code, error, notice);
    if (!production) {
      if (code == kExitUsage) return usage(error);
      return failBeforeStart(reporter, request, code, error);
    }
    if (!notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());
  }
  // write --save-job: the job file is saved before the write starts.
  if (!inv.saveJob.empty()) {
    std::string error;
    if (!saveJobFile(inv, choice.ports, error))
      return failBeforeStart(reporter, request, kExitFile, error);
  }

  // Several boards, or one with the gang's options: the gang runner.
  if (choice.ports.size() > 1 || inv.gangRequested())
    return runGang(inv, choice.ports, request, production);

  {
    int code = 0;
    std::string error;
    const std::vector<std::string> serials = request.port.kind == PortSpec::Device
                                                 ? adapterSerials({request.port})
                                                 : std::vector<std::string>{""};
    if (!production->begin(request, serials.empty() ? std::string() : serials.front(), code, error))
      return failBeforeStart(reporter, request, code, error);
  }
  const std::unique_ptr<BoardReporter> recorded = production->wrap(reporter);
  stopsignals::install();
  stopsignals::add(request.stop.get());
  int code = 0;
  std::thread board = stopsignals::startBlocked([&] {
    runBoard(request, *recorded);
    code = production->lastCode();
  });
  board.join();
  stopsignals::remove(request.stop.get());
  return code;
}
