// SPDX-License-Identifier: GPL-3.0-or-later
// Usage errors: exit 1, a message naming the fault, and nothing sent to the
// adapter named on the same command line.
#include <gmock/gmock.h>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;

namespace {

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "PORT" stands for the simulated adapter's port
  const char* message;
};

std::vector<UsageCase> usageCases() {
  return {
      {"NoCommand", {"-P", "PORT"}, "a command is required"},
      {"UnknownCommand", {"flash", "-P", "PORT"}, "flash"},
      {"WriteWithoutFile", {"write", "-P", "PORT"}, "FILE is required"},
      {"VerifyWithoutFile", {"verify", "-P", "PORT"}, "FILE is required"},
      {"ReadWithoutFile", {"read", "-P", "PORT"}, "FILE is required"},
      {"LockWithoutMode", {"lock", "-P", "PORT"}, "MODE is required"},
      {"LockModeOne", {"lock", "1", "-P", "PORT"}, "lock mode must be 2, 3 or 4"},
      {"LockModeFive", {"lock", "5", "-P", "PORT"}, "lock mode must be 2, 3 or 4"},
      {"WriteLockModeBad", {"write", "fw.bin", "--lock", "7", "-P", "PORT"}, "lock mode must be"},
      {"LockWithoutVerify",
       {"write", "fw.bin", "--no-verify", "--lock", "3", "-P", "PORT"},
       "--no-verify excludes --lock"},
      {"QuietAndVerbose", {"-q", "-v", "info", "-P", "PORT"}, "--quiet excludes --verbose"},
      {"UnknownChip", {"info", "-c", "89C51", "-P", "PORT"}, "unknown chip '89C51'"},
      {"UnknownFormat", {"verify", "fw.bin", "--format", "elf", "-P", "PORT"}, "elf"},
      {"UnknownOption", {"info", "--speed", "9600", "-P", "PORT"}, "--speed"},
      {"ExtraArgument", {"info", "extra", "-P", "PORT"}, "extra"},
      {"NoVerifyOutsideWrite", {"verify", "fw.bin", "--no-verify", "-P", "PORT"}, "--no-verify"},
      {"AllOutsideRead", {"verify", "fw.bin", "--all", "-P", "PORT"}, "--all"},
      {"UnknownSimulatedChip", {"info", "-P", "sim:89C2051"}, "unknown simulated chip"},
      {"EmptyPort", {"info", "-P", ""}, "port"},
      {"PortOutOfDev", {"info", "-P", "pts/../tmp/x"}, "leaves /dev"},
      {"OneLogForSeveralPorts",
       {"info", "--log", "all.log", "-P", "PORT", "-P", "sim:89S52"},
       "--log-dir"},
      {"SamePortTwice", {"info", "-P", "PORT", "-P", "PORT"}, "given twice"},
      {"ReadOnSeveralPorts", {"read", "out.bin", "-P", "PORT", "--all-ports"}, "one board"},
      {"ListWithPort", {"list", "-P", "PORT"}, "takes no port"},
      {"SerialsWithoutAction", {"serials", "--records", "r.sqlite"}, "release N or void N"},
      {"SerialsUnknownAction",
       {"serials", "free", "5", "--records", "r.sqlite"},
       "release N or void N"},
  };
}

// Test names in ctest show the case, not its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public CliSim, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ExitsOneBeforeOpeningAnyPort) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args)
    if (a == "PORT") a = sim.portName();
  writeBytes(file("fw.bin"), pattern(64));
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog(args, options);
  EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message)) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog --help"));
  EXPECT_EQ(r.out, "") << "a usage error prints nothing on standard output";
  EXPECT_TRUE(sim.commands().empty()) << "something was sent to the adapter";
  EXPECT_FALSE(fileExists(file("out.bin")));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Usage, ::testing::ValuesIn(usageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageHelp, ListsCommandsOptionsAndEveryExitCode) {
  const CliRun r = runZelmprog({"--help"});
  EXPECT_EQ(r.exitCode, kExitOk);
  for (const char* word :
       {"list",        "info",        "erase",     "lock",      "blank-check",   "write",
        "verify",      "read",        "--port",    "--chip",    "--format",      "--json",
        "--log",       "--quiet",     "--verbose", "--version", "ZELMPROG_PORT", "--ports-from",
        "--all-ports", "--fail-fast", "--report",  "--log-dir", "--repeat"})
    EXPECT_THAT(r.out, HasSubstr(word));
  for (const char* code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "  130 "})
    EXPECT_THAT(r.out, HasSubstr(code));
  EXPECT_THAT(r.out, HasSubstr("dialout"));
}

TEST(UsageHelp, CommandHelpNamesItsOwnOptions) {
  const CliRun r = runZelmprog({"write", "--help"});
  EXPECT_EQ(r.exitCode, kExitOk);
  EXPECT_THAT(r.out, HasSubstr("--no-verify"));
  EXPECT_THAT(r.out, HasSubstr("--lock"));
}

TEST(UsageHelp, VersionGoesToStandardOutput) {
  const CliRun r = runZelmprog({"--version"});
  EXPECT_EQ(r.exitCode, kExitOk);
  EXPECT_THAT(r.out, ::testing::StartsWith("zelmprog "));
}

TEST(UsageHelp, NoArgumentsShowUsageAndFail) {
  const CliRun r = runZelmprog({});
  EXPECT_EQ(r.exitCode, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("Usage: zelmprog"));
}

}  // namespace
