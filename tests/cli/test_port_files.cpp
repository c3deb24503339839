// SPDX-License-Identifier: GPL-3.0-or-later
// Port names as people write them: --ports-from files with comments after the
// names, blanks, CR LF ends and a byte-order mark; -P ./x and -P ../x as paths
// relative to the working folder.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CliTest.h"
#include "ExitCode.h"
#include "PortName.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

TEST(PortsFromText, CommentsBlanksLineEndsAndByteOrderMark) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"comment after a name",
       "ttyUSB0  # the left fixture\nttyUSB1# right\n",
       {"ttyUSB0", "ttyUSB1"}},
      {"whole-line comments and blank lines", "# bench 3\n\n   \n\t# none\nttyUSB0\n", {"ttyUSB0"}},
      {"blanks and tabs around", " \t pts/3 \t \n  sim:89S52\n", {"pts/3", "sim:89S52"}},
      {"CR LF ends", "ttyUSB0\r\nttyUSB1 # two\r\n\r\n", {"ttyUSB0", "ttyUSB1"}},
      {"byte-order mark", "\xEF\xBB\xBFttyUSB0\nttyUSB1\n", {"ttyUSB0", "ttyUSB1"}},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# ports\nttyUSB0", {"ttyUSB0"}},
      {"no newline at the end", "ttyUSB0 #x", {"ttyUSB0"}},
      {"only comments", "# nothing here\n#\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(portNamesFromText(c.text), c.names) << c.name;
}

TEST(PortNames, DotSlashAndDotDotSlashAreRelativeToTheWorkingFolder) {
  const struct {
    const char* given;
    bool ok;
    const char* device;
  } cases[] = {{"./adapter", true, "./adapter"},
               {"../bench/adapter", true, "../bench/adapter"},
               {"./serial/by-id/x", true, "./serial/by-id/x"},
               {"pts/../x", false, ""},
               {"pts/..", false, ""},
               {"..", false, ""},
               {"pts/3", true, "/dev/pts/3"}};
  for (const auto& c : cases) {
    PortSpec port;
    std::string error;
    EXPECT_EQ(parsePortName(c.given, port, error), c.ok) << c.given << ": " << error;
    if (c.ok)
      EXPECT_EQ(port.device, c.device) << c.given;
    else
      EXPECT_THAT(error, HasSubstr("leaves /dev")) << c.given;
  }
}

class PortFiles : public CliSim {};

TEST_F(PortFiles, PortsFromAFileWithCommentsAfterNamesAndAByteOrderMark) {
  // As an editor on another system saves it: a BOM, CR LF, comments after the names.
  writeFile(file("bench.txt"), "\xEF\xBB\xBF" + sim.portName() +
                                   "   # left fixture\r\n\t sim:89S52\t# spare\r\n# end\r\n");
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"info", "--ports-from", "bench.txt"};
  const CliRun r = runZelmprog(args, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
  EXPECT_THAT(r.out + r.err, HasSubstr("2 boards: 2 ok, 0 failed")) << describe(args, r);
  EXPECT_FALSE(sim.commands().empty()) << "the adapter named on the first line was used";
}

TEST_F(PortFiles, DotSlashAndDotDotSlashPortsOpenFromTheWorkingFolder) {
  ASSERT_EQ(mkdir(file("bench").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("work").c_str(), 0755), 0);
  ASSERT_EQ(symlink(sim.slavePath().c_str(), file("work/adapter").c_str()), 0);
  ASSERT_EQ(symlink(sim.slavePath().c_str(), file("bench/adapter").c_str()), 0);
  CliOptions options;
  options.cwd = file("work");
  for (const std::string& port : {std::string("./adapter"), std::string("../bench/adapter")}) {
    SCOPED_TRACE(port);
    sim.clearRecording();
    const std::vector<std::string> args = {"info", "-P", port};
    const CliRun r = runZelmprog(args, options);
    EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
    EXPECT_THAT(r.out + r.err, HasSubstr("AT89S52")) << describe(args, r);
    EXPECT_FALSE(sim.commands().empty());
  }
}

TEST_F(PortFiles, RelativePortsInAGangFromAFile) {
  zelmsim::AdapterSim second(zelmsim::ChipKind::AT89S8253);
  ASSERT_TRUE(second.start());
  ASSERT_EQ(mkdir(file("bench").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("work").c_str(), 0755), 0);
  ASSERT_EQ(symlink(sim.slavePath().c_str(), file("work/left").c_str()), 0);
  ASSERT_EQ(symlink(second.slavePath().c_str(), file("bench/right").c_str()), 0);
  writeFile(file("work/ports.txt"), "./left # one\n../bench/right # two\n");
  writeBytes(file("work/fw.bin"), pattern(40));
  CliOptions options;
  options.cwd = file("work");
  const std::vector<std::string> args = {"write", "fw.bin", "--ports-from", "ports.txt"};
  const CliRun r = runZelmprog(args, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
  EXPECT_THAT(r.out + r.err, HasSubstr("2 boards: 2 ok, 0 failed")) << describe(args, r);
  const Bytes image = pattern(40);
  for (const zelmsim::AdapterSim* adapter : {&sim, &second}) {
    const std::vector<uint8_t> flash = adapter->flash();
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 40), image);
  }
}

}  // namespace
