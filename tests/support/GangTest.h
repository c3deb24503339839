// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef GANGTEST_H
#define GANGTEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "CliRun.h"
#include "CliTest.h"
#include "GangRunner.h"
#include "SimProgram.h"
#include "SimulatedLink.h"
#include "TestFiles.h"

// Four simulated adapters on pseudo-terminals in this process, and a fresh
// working directory; zelmprog runs there with -P for each of them.
class PtyGang : public ::testing::Test {
 protected:
  static constexpr int kBoards = 4;
  void SetUp() override;

  // zelmprog ARGS -P pts/a -P pts/b -P pts/c -P pts/d, in the working directory.
  CliRun run(std::vector<std::string> args, CliOptions options = {});
  std::vector<std::string> withPorts(std::vector<std::string> args) const;
  std::string file(const std::string& name) const { return dir.file(name); }
  // "pts/3" of board `slot` (from 1).
  std::string port(int slot) const { return sims[static_cast<std::size_t>(slot - 1)]->portName(); }
  zelmsim::AdapterSim& sim(int slot) { return *sims[static_cast<std::size_t>(slot - 1)]; }

  ScopedWorkDir dir;
  std::vector<std::unique_ptr<zelmsim::AdapterSim>> sims;
};

// The rows of the final table on standard error, by slot (the header found
// by its first word; rows are the lines after it that start with a slot).
std::map<int, std::string> tableRows(const std::string& err);
// The last `n` commands the adapter took.
std::vector<std::string> lastCommands(const zelmsim::AdapterSim& sim, std::size_t n);
std::size_t countOf(const std::vector<std::string>& commands, const std::string& command);
// The flash from address 0, as long as `size`.
Bytes flashPrefix(const zelmsim::AdapterSim& sim, std::size_t size);
// Threads of this process.
int threadCount();
// Lines of a text, without their ends.
std::vector<std::string> linesOf(const std::string& text);
// Waits (a guard, not a timing assertion) until `done` is true; false when it never was.
bool waitUntil(const std::function<bool()>& done, int guardMs = 60000);

// The gang runner in this process on simulated adapters handed to it as
// links (sim:89S52, no pseudo-terminal), its human output in a file.
struct SimGang {
  explicit SimGang(int boards = 4, const std::string& port = "sim:89S52");
  zelmsim::AdapterSim& adapter(int slot) {
    return links[static_cast<std::size_t>(slot - 1)]->adapter();
  }
  // A write with verify of `image`, as zelmprog write FILE would ask for.
  static BoardRequest writeJob(const Bytes& image);
  // The links as the runner takes them.
  std::vector<GangBoard> boards() const;
  // Settings for a runner in this process: its human text into output().
  GangSettings settings();
  std::string output() const;
  // Runs the gang on the links; `output` receives what it printed.
  GangOutcome run(const BoardRequest& job, GangSettings settings, std::string* output = nullptr);

  ScopedWorkDir dir;
  std::vector<std::shared_ptr<zelmsim::SimulatedLink>> links;
  std::vector<PortSpec> ports;
  int outputFd = -1;
  ~SimGang();
};

#endif
