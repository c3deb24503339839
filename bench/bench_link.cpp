// SPDX-License-Identifier: GPL-3.0-or-later
// Link efficiency and engine CPU: write, verify and dump a full 8 KiB image
// through the simulated adapter, paced at 9600 baud and running as a process
// of its own. Each job's wall time is compared with the time its bytes take on
// the wire; its CPU time (this process only) with its wall time.
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "BenchSupport.h"
#include "ZelmProgrammer.h"

namespace {

constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0x89552;
constexpr double kWireTarget = 1.03;
constexpr double kCpuTarget = 0.02;
// Raw exchanges of each kind for the rig's own floor.
constexpr std::size_t kFloorExchanges = 400;

struct Job {
  const char* name;
  std::function<wxString()> run;
  const char* expected;
  std::function<bool()> check;  // what the job produced, beyond its result text
};

void report(const char* job, const std::string& wire, bool wireOk, const std::string& cpu,
            bool cpuOk) {
  bench::printResult(bench::format("link %s 8 KiB: time / wire bound", job), wire, "<= 1.03",
                     wireOk);
  bench::printResult(bench::format("engine CPU %s 8 KiB: CPU / wall", job), cpu, "<= 0.02", cpuOk);
}

}  // namespace

int main(int argc, char** argv) {
  wxInitializer initializer;
  if (!initializer.IsOk()) return 2;
  ScopedWorkDir work;
  if (!work.ok()) return 2;

  // --size N: a shorter run while looking into the figures; the targets stand for 8 KiB.
  const std::size_t size = bench::sizeArgument(argc, argv, kImageSize);
  std::vector<unsigned char> image = randomBytes(size, kImageSeed);
  // The dump reads as far as the adapter counts bytes in use: up to the last byte not 0xFF.
  if (image.back() == 0xFF) image.back() = 0x5A;
  const std::string imagePath = work.file("image.bin");
  const std::string dumpPath = work.file("dump.bin");
  writeBytes(imagePath, image);

  SimProgram sim;
  std::string error;
  if (!sim.startProgram(bench::simProgram(argc, argv), {"--chip", "89S52", "--paced"}, {},
                        &error)) {
    std::printf("%s\n", error.c_str());
    for (const char* job : {"write", "verify", "dump"})
      report(job, "not run", false, "not run", false);
    return 0;
  }

  // What the pseudo-terminal and the simulator cost on their own, with no
  // engine at all: a job cannot come closer to the wire than this.
  const std::string device = "/dev/" + sim.portName();
  bench::printRigFloor("rig floor: time / wire bound of raw exchanges, no engine", device, image,
                       kFloorExchanges);

  ZelmProgrammer engine;
  bench::CountingView view;
  engine.setComDevice(wxString::FromUTF8(sim.portName()));
  const bool opened = engine.setupComm() >= 0;
  engine.setRepportWindow(&view);

  const std::vector<Job> jobs = {
      {"write", [&] { return engine.programFile(wxString::FromUTF8(imagePath), &view); }, "OK",
       nullptr},
      {"verify", [&] { return engine.verifyFlash(wxString::FromUTF8(imagePath), &view); },
       "Verify OK", nullptr},
      {"dump", [&] { return engine.dumpFlash(wxString::FromUTF8(dumpPath), &view); }, "OK",
       [&] { return readBytes(dumpPath) == image; }},
  };

  std::printf("Paced simulated adapter (separate process) on %s, %zu-byte image\n",
              sim.portName().c_str(), image.size());
  for (const Job& job : jobs) {
    engine.resetWireCounters();
    view.reset();
    const double cpu0 = bench::cpuSeconds();
    const double sys0 = bench::systemCpuSeconds();
    const double wall0 = bench::wallSeconds();
    const wxString result = opened ? job.run() : wxString("port did not open");
    const double wall = bench::wallSeconds() - wall0;
    const double cpu = bench::cpuSeconds() - cpu0;
    const double sys = bench::systemCpuSeconds() - sys0;

    const unsigned long long sent = engine.wireBytesSent();
    const unsigned long long received = engine.wireBytesReceived();
    const double bound = bench::wireSeconds(sent + received);
    std::string note;
    if (result != job.expected)
      note = " (job returned \"" + std::string(result.utf8_str()) + "\")";
    else if (job.check && !job.check())
      note = " (dump differs from the image)";
    const bool done = note.empty() && bound > 0 && wall > 0;
    const double ratio = bound > 0 ? wall / bound : 0;
    const double cpuRatio = wall > 0 ? cpu / wall : 0;

    std::printf(
        "%-6s: %llu bytes sent, %llu received, wire bound %.2f s, took %.2f s, CPU %.3f s"
        " (%.0f%% in the kernel)%s\n",
        job.name, sent, received, bound, wall, cpu, cpu > 0 ? 100 * sys / cpu : 0, note.c_str());
    report(job.name, bench::format("%.4f (%.2f s / %.2f s)%s", ratio, wall, bound, note.c_str()),
           done && ratio <= kWireTarget,
           bench::format("%.4f (%.3f s / %.2f s)%s", cpuRatio, cpu, wall, note.c_str()),
           done && cpuRatio <= kCpuTarget);
  }
  engine.closePort();
  sim.stop();
  return 0;
}
