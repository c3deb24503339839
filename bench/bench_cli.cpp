// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog against the wire: a paced 8 KiB write with verify through the
// real zelmprog binary, the simulated adapter in a process of its own. The
// run's wall time (start-up and detection included) is compared with the
// time its bytes take on the wire, and zelmprog's CPU time with its wall time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

#ifndef ZELMPROG_BINARY
#error "ZELMPROG_BINARY must name the zelmprog of this build"
#endif

namespace {

constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0x89553;
constexpr double kWireTarget = 1.03;
constexpr double kCpuTarget = 0.02;
constexpr std::size_t kFloorExchanges = 400;

struct Run {
  int status = -1;
  double wall = 0;
  double cpu = 0;
  std::string out;
};

// zelmprog ARGS with stdout captured and stderr to a pipe it cannot fill
// (off a terminal it prints a few dozen progress lines).
Run runZelmprog(const std::vector<std::string>& args) {
  Run run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> argv = {ZELMPROG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const double start = bench::wallSeconds();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    close(out[0]);
    close(out[1]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    run.out.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.wall = bench::wallSeconds() - start;
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
            usage.ru_stime.tv_usec / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void report(const std::string& wire, bool wireOk, const std::string& cpu, bool cpuOk) {
  bench::printResult("zelmprog write+verify 8 KiB: time / wire bound", wire, "<= 1.03", wireOk);
  bench::printResult("zelmprog write+verify 8 KiB: CPU / wall", cpu, "<= 0.02", cpuOk);
}

}  // namespace

int main(int argc, char** argv) {
  ScopedWorkDir work;
  if (!work.ok()) return 2;
  const std::size_t size = bench::sizeArgument(argc, argv, kImageSize);
  const std::vector<unsigned char> image = randomBytes(size, kImageSeed);
  const std::string imagePath = work.file("image.bin");
  writeBytes(imagePath, image);

  SimProgram sim;
  std::string error;
  if (!sim.startProgram(bench::simProgram(argc, argv), {"--chip", "89S52", "--paced"}, {},
                        &error)) {
    std::printf("%s\n", error.c_str());
    report("not run", false, "not run", false);
    return 0;
  }

  // What the pseudo-terminal and the simulator cost on their own: no
  // client comes closer to the wire than this on this machine now.
  const std::string device = "/dev/" + sim.portName();
  bench::printRigFloor("rig floor for zelmprog: time / wire bound of raw exchanges", device, image,
                       kFloorExchanges);

  const Run run = runZelmprog({"--json", "write", imagePath, "-P", sim.portName()});
  sim.stop();

  // The last line is the result, with the engine's own count of wire bytes.
  std::string last, line;
  std::istringstream lines(run.out);
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  const nlohmann::json result = nlohmann::json::parse(last, nullptr, false);
  std::string note;
  unsigned long long sent = 0, received = 0;
  if (run.status != 0 || result.is_discarded() || !result.value("ok", false)) {
    note = " (zelmprog exited " + std::to_string(run.status) + ": " +
           (result.is_discarded() ? std::string("no result") : result.value("error", "")) + ")";
  } else {
    sent = result.value("wire_sent", 0ull);
    received = result.value("wire_received", 0ull);
  }
  const double bound = bench::wireSeconds(sent + received);
  const bool done = note.empty() && bound > 0 && run.wall > 0;
  const double ratio = bound > 0 ? run.wall / bound : 0;
  const double cpuRatio = run.wall > 0 ? run.cpu / run.wall : 0;
  std::printf(
      "zelmprog on %s: %llu bytes sent, %llu received, wire bound %.2f s, took %.2f s, "
      "CPU %.3f s%s\n",
      sim.portName().c_str(), sent, received, bound, run.wall, run.cpu, note.c_str());
  report(bench::format("%.4f (%.2f s / %.2f s)%s", ratio, run.wall, bound, note.c_str()),
         done && ratio <= kWireTarget,
         bench::format("%.4f (%.3f s / %.2f s)%s", cpuRatio, run.cpu, run.wall, note.c_str()),
         done && cpuRatio <= kCpuTarget);
  return 0;
}
