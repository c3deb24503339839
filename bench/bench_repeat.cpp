// SPDX-License-Identifier: GPL-3.0-or-later
// --repeat's memory over a long run (soak style): the gang runner in this
// process programs board after board on a simulated adapter whose board is
// taken away and a new one placed as soon as each is done, while this
// process's resident size is read from /proc. Its growth per board, from the
// end of a warm-up to the last board, must be next to nothing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "GangRunner.h"
#include "PortName.h"
#include "SimulatedLink.h"

namespace {

constexpr int kWarmUpBoards = 200;
constexpr int kBoards = 1200;
// Growth per board allowed after the warm-up (it was 1.65 KiB).
constexpr double kGrowthTargetBytes = 64;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Counts the boards finished as the runner's lines tell them, reading only
// what was added since the last look.
class FinishedBoards {
 public:
  explicit FinishedBoards(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FinishedBoards() {
    if (fd >= 0) close(fd);
  }
  int count() {
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        finished += pending.substr(0, end).find("] ok: ") != std::string::npos;
        pending.erase(0, end + 1);
      }
    }
    return finished;
  }

 private:
  int fd;
  std::string pending;
  int finished = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int boards = static_cast<int>(bench::sizeArgument(argc, argv, kBoards));
  const std::string name = "--repeat resident growth per board";
  ScopedWorkDir dir;
  std::string error;
  std::shared_ptr<zelmsim::SimulatedLink> link = zelmsim::openSimulatedLink("sim:89S52", error);
  if (!link) {
    bench::printResult(name, "no simulated adapter: " + error, "", false);
    return 1;
  }
  // The simulator's own record would count against the runner.
  link->adapter().setRecordLimit(0);

  BoardRequest job;
  job.command = Command::Write;
  auto data = std::make_shared<ImageData>();
  data->path = "fw.bin";
  data->bytes = pattern(256);
  job.image = data;
  GangBoard board;
  parsePortName("sim:89S52", board.port, error);
  board.link = link;

  const std::string output = dir.file("gang-output.txt");
  const int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  GangSettings settings;
  settings.humanFd = fd;
  settings.catchSignals = false;
  settings.repeat = true;
  settings.detectPeriodMs = 5;
  settings.style = GangConsole::Lines;

  GangRunner runner(job, {board}, settings);
  long warm = -1, last = -1;
  FinishedBoards finished(output);
  std::thread operatorAtTheFixture([&] {
    int done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (done < boards && std::chrono::steady_clock::now() < deadline) {
      const int now = finished.count();
      if (now == done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      done = now;
      if (done == kWarmUpBoards) warm = residentKiB();
      // Taken away, seen gone, and a new one placed.
      link->adapter().removeChip();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      link->adapter().placeNewChip();
    }
    last = residentKiB();
    runner.requestStop();
  });
  const double start = bench::wallSeconds();
  const GangOutcome outcome = runner.run();
  operatorAtTheFixture.join();
  close(fd);
  const int done = outcome.counts.boards;
  if (done < boards || warm < 0) {
    bench::printResult(name, bench::format("only %d of %d boards", done, boards), "", false);
    return 1;
  }
  const double perBoard =
      static_cast<double>(last - warm) * 1024.0 / static_cast<double>(boards - kWarmUpBoards);
  bench::printResult(
      name,
      bench::format("%.0f bytes (%ld to %ld KiB over boards %d to %d, %.0f s)", perBoard, warm,
                    last, kWarmUpBoards, boards, bench::wallSeconds() - start),
      bench::format("<= %.0f bytes", kGrowthTargetBytes), perBoard <= kGrowthTargetBytes);
  return 0;
}
