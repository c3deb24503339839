// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CLITEST_H
#define CLITEST_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "CliRun.h"
#include "TestFiles.h"
#include "TestImages.h"

using Bytes = std::vector<unsigned char>;
using Commands = std::vector<std::string>;

// Every line of `text` as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& text);

// The simulated adapter on a pseudo-terminal in this process, and a fresh
// working directory; zelmprog runs there with -P pts/N.
class CliSim : public ::testing::Test {
 protected:
  explicit CliSim(zelmsim::ChipKind kind = zelmsim::ChipKind::AT89S52) : sim(kind) {}
  void SetUp() override { ASSERT_TRUE(sim.start()) << "simulated adapter did not start"; }

  // zelmprog ARGS -P pts/N, in the working directory.
  CliRun run(std::vector<std::string> args, CliOptions options = {});
  std::string file(const std::string& name) const { return dir.file(name); }

  ScopedWorkDir dir;
  zelmsim::AdapterSim sim;
};

#endif
