// SPDX-License-Identifier: GPL-3.0-or-later
// --ports-from naming something that is not a file of port names: said as
// such (exit 2), never "No port in --ports-from"; a pipe still works, so that
// --ports-from <(command) does.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;

namespace {

TEST(PortsFrom, ADirectoryIsAFileErrorThatSaysSo) {
  ScopedWorkDir dir;
  ASSERT_EQ(mkdir(dir.file("fixture").c_str(), 0755), 0);
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog({"info", "--ports-from", "fixture"}, options);
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"info", "--ports-from", "fixture"}, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: Could not read --ports-from fixture: it is a "
                               "directory, not a regular file"));
}

TEST(PortsFrom, APipeOfNamesStillWorks) {
  ScopedWorkDir dir;
  const std::string fifo = dir.file("names");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << "sim:89S52 # one\nsim:89S51\n"; });
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog({"info", "--ports-from", "names", "-q"}, options);
  writer.join();
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info", "--ports-from", "names"}, r);
}

}  // namespace
