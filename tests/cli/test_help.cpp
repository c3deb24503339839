// SPDX-License-Identifier: GPL-3.0-or-later
// Help for one command: "zelmprog help write" and "zelmprog write -h" show
// its use with every option that applies to it, and only those; a mistyped
// command names the nearest one.
#include <gmock/gmock.h>

#include <algorithm>

#include "CliOptions.h"
#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct HelpCase {
  const char* command;
  std::vector<std::string> has;
  std::vector<std::string> hasNot;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.command; }

class CommandHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CommandHelp, HelpCommandAndDashHShowTheCommandsOwnUse) {
  const HelpCase& c = GetParam();
  const CliRun viaHelp = runZelmprog({"help", c.command});
  const CliRun viaFlag = runZelmprog({c.command, "-h"});
  ASSERT_EQ(viaHelp.exitCode, kExitOk) << describe({"help", c.command}, viaHelp);
  ASSERT_EQ(viaFlag.exitCode, kExitOk) << describe({c.command, "-h"}, viaFlag);
  EXPECT_EQ(viaHelp.out, viaFlag.out);
  EXPECT_EQ(viaHelp.err, "");
  EXPECT_THAT(viaHelp.out, StartsWith("Usage: zelmprog " + std::string(c.command)));
  for (const std::string& word : c.has) EXPECT_THAT(viaHelp.out, HasSubstr(word)) << viaHelp.out;
  for (const std::string& word : c.hasNot)
    EXPECT_THAT(viaHelp.out, Not(HasSubstr(word))) << viaHelp.out;
}

const std::vector<std::string> kEveryCommand = {"-q,--quiet", "-v,--verbose", "--json",
                                                "-h,--help"};
std::vector<std::string> with(std::vector<std::string> words) {
  words.insert(words.end(), kEveryCommand.begin(), kEveryCommand.end());
  return words;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandHelp,
    ::testing::Values(
        HelpCase{"write",
                 with({"Usage: zelmprog write FILE", "--no-verify", "--lock MODE", "-P,--port",
                       "-c,--chip", "--format", "--log FILE", "--ports-from", "--fail-fast",
                       "--report", "--repeat", "ZELMPROG_PORT"}),
                 {"--all ", "blank-check", "--version"}},
        HelpCase{"read",
                 with({"Usage: zelmprog read FILE", "--all", "-P,--port", "--format", "--log"}),
                 {"--ports-from", "--no-verify", "--lock", "--repeat"}},
        HelpCase{"verify",
                 with({"Usage: zelmprog verify FILE", "--format", "--ports-from"}),
                 {"--no-verify", "--all "}},
        HelpCase{"lock",
                 with({"Usage: zelmprog lock MODE", "-P,--port", "--fail-fast"}),
                 {"--format", "--no-verify"}},
        HelpCase{"info",
                 with({"Usage: zelmprog info", "-P,--port", "--chip", "--all-ports"}),
                 {"--format", "Arguments:", "--no-verify"}},
        HelpCase{"erase", with({"Usage: zelmprog erase", "-P,--port"}), {"--format"}},
        HelpCase{"blank-check", with({"Usage: zelmprog blank-check", "-P,--port"}), {"--format"}},
        HelpCase{"list",
                 with({"Usage: zelmprog list"}),
                 {"-P,--port", "--chip", "--log", "--ports-from", "--format"}}),
    [](const auto& info) {
      std::string name = info.param.command;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

TEST(HelpCommand, AloneShowsTheWholeUse) {
  const CliRun r = runZelmprog({"help"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"help"}, r);
  const CliRun full = runZelmprog({"--help"});
  EXPECT_EQ(r.out, full.out);
  EXPECT_THAT(r.out, HasSubstr("blank-check"));
  EXPECT_THAT(r.out, HasSubstr("Exit codes:"));
  const CliRun itself = runZelmprog({"help", "help"});
  EXPECT_EQ(itself.exitCode, kExitOk) << describe({"help", "help"}, itself);
  EXPECT_EQ(itself.out, full.out);
}

TEST(HelpCommand, TakesTheCommonOptionsAnywhere) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "write", "-v"}, {"-q", "help", "write"}}) {
    const CliRun r = runZelmprog(args);
    EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
    EXPECT_THAT(r.out, StartsWith("Usage: zelmprog write FILE")) << describe(args, r);
  }
}

struct TypoCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(MistypedCommand, NamesTheNearestCommandWhenItIsClose) {
  const TypoCase cases[] = {
      {{"wirte", "fw.bin"}, "unknown command 'wirte': did you mean write?"},
      {{"writ", "fw.bin"}, "did you mean write?"},
      {{"erace"}, "unknown command 'erace': did you mean erase?"},
      {{"blankcheck"}, "did you mean blank-check?"},
      {{"lsit"}, "did you mean list?"},
      {{"Info"}, "did you mean info?"},
      {{"help", "verfy"}, "unknown command 'verfy': did you mean verify?"},
      {{"-P", "sim:89S52", "raed", "x.bin"}, "did you mean read?"},
  };
  for (const TypoCase& c : cases) {
    const CliRun r = runZelmprog(c.args);
    EXPECT_EQ(r.exitCode, kExitUsage) << describe(c.args, r);
    EXPECT_THAT(r.err, HasSubstr(c.message)) << describe(c.args, r);
    EXPECT_EQ(r.out, "");
  }
}

TEST(MistypedCommand, NoGuessWhenNothingIsClose) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"flash"}, {"x"}, {"program", "fw.bin"}, {"help", "burn"}}) {
    const CliRun r = runZelmprog(args);
    EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
    EXPECT_THAT(r.err, Not(HasSubstr("did you mean"))) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr("list, info, erase, lock, blank-check, write, verify or read"));
  }
}

TEST(MistypedCommand, NearestByEditDistance) {
  EXPECT_EQ(nearestCommand("wirte"), "write");
  EXPECT_EQ(nearestCommand("veriyf"), "verify");
  EXPECT_EQ(nearestCommand("lok"), "lock");
  EXPECT_EQ(nearestCommand("ls"), "");
  EXPECT_EQ(nearestCommand("dump"), "");
  EXPECT_EQ(nearestCommand(""), "");
}

}  // namespace
