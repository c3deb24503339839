// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONTEST_H
#define STATIONTEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "StationFrame.h"
#include "TestFiles.h"

// The station window built for real in a fresh working folder, with its
// records under XDG_DATA_HOME there; adapters simulated on pseudo-terminals
// in this process.
class StationTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void build(const std::string& jobFile = std::string());
  // Closes the window as the close box does and waits until it is gone.
  void close();
  // An adapter on a pseudo-terminal, its tile added; returns it.
  zelmsim::AdapterSim& addPty(bool paced = false);
  // An image of `size` bytes written to fw.bin and loaded.
  std::vector<unsigned char> loadImage(std::size_t size);
  void click(wxButton* button);
  // Waits until no board is at work and the window has picked up their ends.
  bool waitIdle(int guardMs = 120000);
  std::string result(std::size_t tile) const;
  std::string reason(std::size_t tile) const;
  std::string label(wxStaticText* text) const;

  std::unique_ptr<ScopedWorkDir> work;
  std::string previousXdg;
  bool hadXdg = false;
  StationFrame* frame = nullptr;
  std::vector<std::unique_ptr<zelmsim::AdapterSim>> sims;
};

// zelm-adapter-sim of this build as a process of its own.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  bool start(const std::vector<std::string>& args = {});
  void signal(int sig);
  // "/dev/pts/N"
  const std::string& device() const { return path; }

 private:
  pid_t pid = -1;
  std::string path;
};

// Detection and lock bits (6), the erase (3), then "p" and "w".
constexpr int kBeforeFirstByte = 11;

std::vector<unsigned char> patternBytes(std::size_t size);
std::vector<std::string> lastOf(const zelmsim::AdapterSim& sim, std::size_t n);

#endif
