// SPDX-License-Identifier: GPL-3.0-or-later
// Data that never reached standard output (a full disk) is work not done:
// zelmprog says so on standard error and does not exit 0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;

namespace {

class FullStandardOutput : public CliSim {
 protected:
  CliRun runOnFull(std::vector<std::string> args, bool withPort = true) {
    CliOptions options;
    options.inChild = [] {
      const int full = open("/dev/full", O_WRONLY);
      return full >= 0 && dup2(full, STDOUT_FILENO) == STDOUT_FILENO;
    };
    if (withPort) return run(std::move(args), options);
    options.cwd = dir.path();
    return runZelmprog(args, options);
  }
};

TEST_F(FullStandardOutput, DataCommandsFailAndSaySo) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  writeBytes(file("fw.bin"), pattern(64));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info"}, {"--json", "info"}, {"--json", "write", "fw.bin"}}) {
    const CliRun r = runOnFull(args);
    EXPECT_EQ(r.exitCode, kExitFile) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr("zelmprog: error: Could not write standard output"))
        << describe(args, r);
  }
}

TEST_F(FullStandardOutput, HelpAndVersionToo) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "write"}, {"--version"}, {"--help"}}) {
    const CliRun r = runOnFull(args, false);
    EXPECT_EQ(r.exitCode, kExitFile) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr("Could not write standard output")) << describe(args, r);
  }
}

// A failure keeps its own code; the lost output is said as well.
TEST_F(FullStandardOutput, AFailedRunKeepsItsCode) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const CliRun r = runOnFull({"--json", "verify", "missing.bin"});
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"verify"}, r);
  sim.removeChip();
  const CliRun chip = runOnFull({"--json", "info"});
  EXPECT_EQ(chip.exitCode, kExitChip) << describe({"info"}, chip);
  EXPECT_THAT(chip.err, HasSubstr("Could not write standard output"));
}

}  // namespace
