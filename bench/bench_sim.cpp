// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated adapter's memory over a long run: zelm-adapter-sim, a process
// of its own, answers the commands of many 8 KiB write-and-verify cycles (as
// a production loop sends them, but with no pacing) while its resident size
// is read from /proc. It must stay flat once the first cycle has warmed it up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TestTermios.h"

namespace {

constexpr std::size_t kImageSize = 8192;
constexpr int kCycles = 40;
// Commands in flight at once: well within the pseudo-terminal's buffers.
constexpr std::size_t kBatch = 64;
// Growth allowed from the end of the first cycle to the end of the last.
constexpr long kGrowthTargetKiB = 512;

// VmRSS of `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Child {
  pid_t pid = -1;
  std::string port;
};

Child startSim(const std::string& program) {
  Child child;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    execl(program.c_str(), program.c_str(), "--chip", "89S52", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') child.port += c;
  close(out[0]);
  child.port = child.port.substr(0, child.port.find(' '));
  return child;
}

// Sends `commands` in batches, each batch's replies read before the next goes
// out; false when a reply does not come within 2 s.
bool exchangeAll(int fd, const std::vector<std::string>& commands) {
  for (std::size_t at = 0; at < commands.size(); at += kBatch) {
    const std::size_t end = std::min(commands.size(), at + kBatch);
    std::string batch;
    for (std::size_t i = at; i < end; ++i) batch += commands[i];
    if (write(fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) return false;
    std::size_t replies = 0;
    while (replies < end - at) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return false;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) replies += buf[i] == '\r';
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = bench::simProgram(argc, argv);
  const Child sim = startSim(program);
  const char* name = "zelm-adapter-sim memory, 40 cycles of 8 KiB write and verify: growth";
  if (sim.pid <= 0 || sim.port.empty()) {
    bench::printResult(name, "zelm-adapter-sim did not start", "<= 512 KiB", false);
    return 1;
  }
  const std::string device = "/dev/" + sim.port;
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0 || !setRawMode(fd)) {
    bench::printResult(name, "could not open " + device, "<= 512 KiB", false);
    return 1;
  }

  // One board's commands: detection, erase, write, verify, release.
  const std::vector<unsigned char> image = randomBytes(kImageSize, 0x51A);
  std::vector<std::string> cycle = {"p", "c671088640c", "c671154176c", "p", "c603979776c", "r", "p",
                                    "e", "r",           "p",           "w"};
  for (unsigned char b : image) cycle.push_back("d" + std::to_string(b) + "d");
  cycle.push_back("w");
  cycle.push_back("r");
  cycle.push_back("p");
  cycle.push_back("w");
  for (std::size_t i = 0; i < image.size(); ++i) cycle.push_back("g");
  cycle.push_back("r");

  long first = -1, highest = -1;
  bool ok = true;
  const double started = bench::wallSeconds();
  for (int i = 0; i < kCycles && ok; ++i) {
    ok = exchangeAll(fd, cycle);
    const long rss = residentKiB(sim.pid);
    if (i == 0) first = rss;
    highest = std::max(highest, rss);
  }
  const double seconds = bench::wallSeconds() - started;
  close(fd);
  kill(sim.pid, SIGTERM);
  waitpid(sim.pid, nullptr, 0);

  if (!ok || first < 0) {
    bench::printResult(name, "no reply from the adapter", "<= 512 KiB", false);
    return 1;
  }
  const long growth = highest - first;
  std::printf("%zu exchanges in %.1f s; resident %ld KiB after the first cycle, at most %ld KiB\n",
              cycle.size() * kCycles, seconds, first, highest);
  bench::printResult(name, bench::format("%ld KiB (%ld to %ld KiB)", growth, first, highest),
                     bench::format("<= %ld KiB", kGrowthTargetKiB), growth <= kGrowthTargetKiB);
  return 0;
}
