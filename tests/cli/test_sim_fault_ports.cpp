// SPDX-License-Identifier: GPL-3.0-or-later
// The simulator's faults, one table: zelm-adapter-sim's --fault and an
// in-process port (sim:CHIP,KIND=N) take the same kinds, and a fault strikes
// the same whichever way it was given.
#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CliTest.h"
#include "ExitCode.h"
#include "SimFaults.h"
#include "SimProgram.h"
#include "TestFiles.h"

using ::testing::HasSubstr;

namespace {

// `text` with every `port` in it written PORT.
std::string withoutPort(std::string text, const std::string& port) {
  for (std::size_t at = text.find(port); at != std::string::npos; at = text.find(port, at))
    text.replace(at, port.size(), "PORT");
  return text;
}

}  // namespace

TEST(SimFaultPorts, EachFaultStrikesTheSameInAPortAsInTheProgram) {
  ScopedWorkDir dir;
  ASSERT_TRUE(dir.ok());
  bool anyStruck = false;
  for (const zelmsim::SimFault& fault : zelmsim::simFaults()) {
    SCOPED_TRACE(fault.name);
    // After the first two commands: inside the detection that info makes.
    SimProgram program;
    std::string error;
    ASSERT_TRUE(program.start({"--fault", fault.name, "2"}, {}, &error)) << error;
    const std::vector<std::string> external = {"info", "-P", program.portName()};
    const CliRun viaProgram = runZelmprog(external);

    const std::string port = std::string("sim:89S52,") + fault.name + "=2";
    const std::vector<std::string> inProcess = {"info", "-P", port};
    const CliRun viaPort = runZelmprog(inProcess);

    EXPECT_FALSE(viaPort.timedOut) << describe(inProcess, viaPort);
    EXPECT_EQ(viaPort.exitCode, viaProgram.exitCode)
        << describe(inProcess, viaPort) << describe(external, viaProgram);
    EXPECT_EQ(
        withoutPort(viaPort.err, port),
        withoutPort(withoutPort(viaProgram.err, "/dev/" + program.portName()), program.portName()));
    anyStruck = anyStruck || viaPort.exitCode != kExitOk;
  }
  // The faults are armed at all: a clean adapter's info passes.
  EXPECT_TRUE(anyStruck);
  EXPECT_EQ(runZelmprog({"info", "-P", "sim:89S52"}).exitCode, kExitOk);
}

TEST(SimFaultPorts, AFaultThatIsNoneIsAUsageErrorNamingTheKinds) {
  const struct {
    const char* port;
    const char* says;
  } cases[] = {
      {"sim:89S52,nap-after=3", "unknown simulated fault 'nap-after' (mute-after, "},
      {"sim:89S52,", "unknown simulated fault ''"},
      {"sim:89S52,mute-after", "the fault mute-after takes a count of commands"},
      {"sim:89S52,mute-after=-1", "the fault mute-after takes a count of commands"},
      {"sim:89S52,mute-after=4x", "the fault mute-after takes a count of commands"},
      {"sim:89S52,mute-after=1,", "unknown simulated fault ''"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {"info", "-P", c.port};
    const CliRun r = runZelmprog(args);
    EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr(std::string("in '") + c.port + "': " + c.says))
        << describe(args, r);
  }
}

TEST(SimFaultPorts, TheSimulatorsUsageListsEveryFaultWithItsHelp) {
  std::string usage;
  FILE* pipe = popen((SimProgram::defaultProgram() + " --help").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) usage += buffer;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_THAT(usage,
              HasSubstr("                (may be given more than once):\n"
                        "                mute-after     no reply to any later command (commands "
                        "still act)\n"
                        "                hang-up-after  close the port at the next command, then "
                        "exit\n"
                        "                garbage-after  bytes that are no number instead of every "
                        "reply\n"
                        "                crlf-after     every later reply ends in CR LF\n"
                        "                twice-after    the next reply goes out twice, once\n"
                        "  --version"));
  for (const zelmsim::SimFault& fault : zelmsim::simFaults())
    EXPECT_THAT(usage, HasSubstr(std::string(fault.name) + " ")) << fault.name;
  EXPECT_THAT(runZelmprog({"--help"}).out, HasSubstr("sim:CHIP,mute-after=40"));
}
