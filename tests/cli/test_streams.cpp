// SPDX-License-Identifier: GPL-3.0-or-later
// What is data and what is talk: the facts of info (and the rows of list) on
// standard output, so that $(zelmprog info) and zelmprog list | grep work;
// progress, hints, warnings and errors on standard error; with --json,
// nothing but JSON on standard output.
#include <gmock/gmock.h>

#include "CliTest.h"
#include "ExitCode.h"
#include "PortName.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class Streams : public CliSim {};

TEST_F(Streams, InfoFactsAloneOnStandardOutput) {
  const CliRun r = run({"info"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  // The whole text is compared, so an extra line, a changed column width or a stray progress
  // message fails here.
  EXPECT_EQ(r.out, "Port        " + sim.slavePath() +
                       "\n"
                       "Maker       Atmel\n"
                       "Chip        AT89S52\n"
                       "Flash       8192 bytes\n"
                       "Lock mode   Mode 1, no lock protection\n"
                       "Signature   1E 52 (scheme 1)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Streams, UnknownChipFactsOnStandardOutputTheErrorAndHintsOnStandardError) {
  sim.removeChip();
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"info"}, r);
  EXPECT_THAT(r.out, HasSubstr("Signature   00 00 (scheme 0)"));
  EXPECT_THAT(r.out, Not(HasSubstr("zelmprog:")));
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: No chip found"));
  EXPECT_THAT(r.err, HasSubstr("zelmprog: hint: "));
  EXPECT_THAT(r.err, Not(HasSubstr("Signature")));
}

TEST_F(Streams, JobsTalkOnStandardErrorOnly) {
  // The order of the jobs matters, as they share one simulated chip: write stores the 120 bytes
  // that verify compares, and erase clears them before blank-check looks.
  writeBytes(file("fw.bin"), pattern(120));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"write", "fw.bin"},
                                               {"verify", "fw.bin"},
                                               {"erase"},
                                               {"blank-check"},
                                               {"read", "back.bin"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.out, "") << describe(args, r);
    EXPECT_NE(r.err, "") << describe(args, r);
  }
}

TEST_F(Streams, JsonKeepsStandardOutputToJsonEvenWithVerbose) {
  const CliRun r = run({"--json", "-v", "info"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  // Stops the test here on no output, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["chip"], "89S52");
  EXPECT_THAT(r.out, Not(HasSubstr("Maker       ")));
  EXPECT_THAT(r.err, HasSubstr("Maker       Atmel")) << "-v: the human view on standard error";
}

TEST(StreamsList, NoPortFoundIsTalkNotData) {
  // A real port would give list a row to print on standard output, so the test can only hold on a
  // host without one.
  if (!adapterPortsPresent().empty()) GTEST_SKIP() << "this host has adapter ports";
  const CliRun r = runZelmprog({"list"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"list"}, r);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("No adapter port found"));
}

}  // namespace
