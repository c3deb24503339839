// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "JobView.h"
#include "SimProgram.h"
#include "TestFiles.h"
#include "TestImages.h"

// Shared by the benchmark programs: clocks, the rig's own floor and the
// result lines that scripts/bench.sh collects into its table. The working
// folder, the images and the simulated adapter as a process of its own are
// the tests' (tests/support).
namespace bench {

// Wall clock (steady) and CPU time of this process (user + system), in seconds.
double wallSeconds();
double cpuSeconds();
// The system part of cpuSeconds(): time in the kernel on this process's behalf.
double systemCpuSeconds();

double median(std::vector<double> values);
double maximum(const std::vector<double>& values);

// Wire time in seconds of `bytes` at 9600 baud 8N1.
double wireSeconds(unsigned long long bytes);

// zelm-adapter-sim of this build, or the path given as --sim PATH.
std::string simProgram(int argc, char** argv);

// The floor the test rig itself sets: the `timed` commands exchanged on
// `device` by the plainest client (one write, then poll and read to the
// reply's terminator), as wall time over wire time; `before` and `after` are
// exchanged untimed around them. Negative if an exchange gets no reply in 2 s.
double rawExchangeRatio(const std::string& device, const std::vector<std::string>& before,
                        const std::vector<std::string>& timed,
                        const std::vector<std::string>& after);

// A view that keeps nothing but counts, so the engine's own cost is what is measured.
class CountingView : public JobView {
 public:
  void setProgressRange(int) override {}
  void setProgressValue(int value) override {
    lastValue.store(value);
    if (value > highest.load()) highest.store(value);
  }
  void clearRepport() override {}
  void appendRepport(const wxString& text) override { echoed += text.length(); }
  void setStatus(const wxString&) override {}
  void jobEnded() override {}

  void reset() {
    lastValue = 0;
    highest = 0;
    echoed = 0;
  }
  std::atomic<int> lastValue{0};
  std::atomic<int> highest{0};
  std::atomic<std::size_t> echoed{0};
};

// One line per figure, for scripts/bench.sh:
// RESULT<TAB>name<TAB>measured<TAB>target<TAB>PASS|FAIL
void printResult(const std::string& name, const std::string& measured, const std::string& target,
                 bool pass);
// A figure with no target of its own, shown in the table as INFO.
void printInfo(const std::string& name, const std::string& measured);
// Prints, under `name`, what the pseudo-terminal and the simulator on `device`
// cost on their own: time / wire bound of `exchanges` raw "d" exchanges (of
// the image's bytes) and as many "g". No client comes closer to the wire.
void printRigFloor(const std::string& name, const std::string& device,
                   const std::vector<unsigned char>& image, std::size_t exchanges);
// The value of "--size N" on the command line, else `fallback`.
std::size_t sizeArgument(int argc, char** argv, std::size_t fallback);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench

#endif
