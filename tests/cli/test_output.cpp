// SPDX-License-Identifier: GPL-3.0-or-later
// What zelmprog shows: progress as whole lines off a terminal and as a bar
// redrawn on one, the JSON Lines events, quiet runs and the log file.
#include <gmock/gmock.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Output : public CliSim {
 protected:
  void SetUp() override {
    CliSim::SetUp();
    image = pattern(2000);
    writeBytes(file("fw.bin"), image);
  }
  Bytes image;
};

TEST_F(Output, ProgressOffATerminalIsOneLinePerPhaseAtEveryTenPerCent) {
  const CliRun r = run({"write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no carriage return off a terminal";

  std::vector<std::string> progress;
  const std::regex line("(erase|write|verify|read) ([0-9]+)%( \\([0-9.]+ s\\))?");
  for (const std::string& l : linesOf(r.err)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) progress.push_back(m[1].str() + " " + m[2].str());
  }
  std::vector<std::string> expected = {"erase 0", "erase 100"};
  for (const char* phase : {"write", "verify"})
    for (int p = 0; p <= 100; p += 10)
      expected.push_back(std::string(phase) + " " + std::to_string(p));
  EXPECT_EQ(progress, expected) << r.err;
  EXPECT_THAT(r.err, HasSubstr("write 100% ("));
}

TEST_F(Output, ProgressOnATerminalIsABarRedrawnInPlace) {
  CliOptions options;
  options.stderrOnTerminal = true;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  std::size_t redraws = 0;
  for (std::size_t at = r.err.find("\rWriting   | "); at != std::string::npos;
       at = r.err.find("\rWriting   | ", at + 1))
    ++redraws;
  EXPECT_GT(redraws, 10u) << "the bar is drawn again as the write goes on:\n" << r.err;
  EXPECT_THAT(r.err, HasSubstr("\rVerifying | "));
  // The last drawing of a phase: a full bar, 100 % and the time it took.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("Writing   \\| #{10,} \\| 100% [0-9]+\\.[0-9]{2}s")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("%[ 0-9.]+s, [0-9]+s left"))) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("write 10%"))) << "no progress lines on a terminal";
}

TEST_F(Output, QuietShowsOnlyErrors) {
  CliRun r = run({"-q", "write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  sim.setFlash({0x00}, 5);
  r = run({"verify", "fw.bin", "-q"});
  EXPECT_EQ(r.exitCode, kExitVerify);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: Verify error at 0x0005"));
}

// The chip's facts are info's result: -q keeps them and drops the talk.
TEST_F(Output, QuietInfoStillPrintsTheChip) {
  const CliRun loud = run({"info"});
  const CliRun quiet = run({"-q", "info"});
  ASSERT_EQ(quiet.exitCode, kExitOk) << quiet.err;
  EXPECT_THAT(quiet.out, HasSubstr("Chip        AT89S52\n"));
  EXPECT_EQ(quiet.out, loud.out);
  EXPECT_EQ(quiet.err, "");
}

// A log that cannot be written is said once; the run goes on and succeeds.
TEST_F(Output, ALogThatCannotBeWrittenIsReportedOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const CliRun r = run({"write", "fw.bin", "--log", "/dev/full"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  const std::string warning =
      "zelmprog: warning: the log /dev/full could not be written: No space left on device";
  const std::size_t first = r.err.find(warning);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "said more than once";
  EXPECT_EQ(sim.flash()[0], readBytes(file("fw.bin"))[0]);
}

// A HEX file without its end-of-file record may have been cut short at a line
// end: it is still written, with a warning; a whole one has none.
TEST_F(Output, HexWithoutItsEndRecordIsWrittenWithAWarning) {
  const std::string records = ":0400000001020304F2\n:0400040005060708DE\n";
  writeFile(file("cut.hex"), records);
  writeFile(file("whole.hex"), records + ":00000001FF\n");
  const CliRun cut = run({"write", "cut.hex"});
  EXPECT_EQ(cut.exitCode, kExitOk) << describe({"write"}, cut);
  EXPECT_THAT(cut.err, HasSubstr("zelmprog: warning: no end-of-file record in cut.hex"));
  EXPECT_EQ(sim.flash()[7], 0x08);
  const CliRun whole = run({"verify", "whole.hex"});
  EXPECT_EQ(whole.exitCode, kExitOk) << describe({"verify"}, whole);
  EXPECT_THAT(whole.err, Not(HasSubstr("warning")));
}

// The JSON Lines schema: every line parses, every object has "v": 1, an
// event and the port; progress never goes back and ends each phase at its
// total; the last object is the result, whose code is the exit code.
void checkSchema(const std::vector<nlohmann::json>& events, const std::string& port, int exitCode) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.back()["event"], "result");
  std::map<std::string, unsigned long> reached;
  std::map<std::string, unsigned long> totals;
  for (const nlohmann::json& e : events) {
    ASSERT_TRUE(e.is_object()) << e;
    EXPECT_EQ(e.value("v", 0), 1) << e;
    ASSERT_TRUE(e.contains("event") && e["event"].is_string()) << e;
    const std::string event = e["event"];
    EXPECT_TRUE(event == "start" || event == "progress" || event == "result") << e;
    EXPECT_EQ(e.value("port", std::string("?")), port) << e;
    if (event == "progress") {
      const std::string phase = e.at("phase");
      EXPECT_TRUE(phase == "erase" || phase == "write" || phase == "verify" || phase == "read")
          << e;
      ASSERT_TRUE(e.at("done").is_number_unsigned() && e.at("total").is_number_unsigned()) << e;
      const unsigned long done = e["done"], total = e["total"];
      EXPECT_LE(done, total) << e;
      if (reached.count(phase)) {
        EXPECT_GE(done, reached[phase]) << "progress went back: " << e;
      }
      reached[phase] = done;
      totals[phase] = total;
    }
  }
  const nlohmann::json& result = events.back();
  ASSERT_TRUE(result.at("ok").is_boolean());
  ASSERT_TRUE(result.at("code").is_number_integer());
  ASSERT_TRUE(result.at("error").is_string());
  ASSERT_TRUE(result.at("chip").is_string());
  ASSERT_TRUE(result.at("seconds").is_number());
  EXPECT_GE(result["seconds"].get<double>(), 0.0);
  EXPECT_EQ(result["code"], exitCode);
  EXPECT_EQ(result["ok"], exitCode == 0);
  EXPECT_EQ(result["error"].get<std::string>().empty(), exitCode == 0);
  if (exitCode == 0) {
    for (const auto& [phase, done] : reached) EXPECT_EQ(done, totals[phase]) << phase;
  }
}

TEST_F(Output, JsonWriteFollowsTheSchemaAndLeavesStandardErrorEmpty) {
  const CliRun r = run({"--json", "write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  checkSchema(events, sim.slavePath(), kExitOk);
  std::set<std::string> phases;
  for (const nlohmann::json& e : events)
    if (e["event"] == "progress") phases.insert(e["phase"].get<std::string>());
  EXPECT_EQ(phases, (std::set<std::string>{"erase", "write", "verify"}));
  const nlohmann::json& result = events.back();
  EXPECT_EQ(result["chip"], "89S52");
  EXPECT_EQ(result["bytes"], image.size());
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(r.err, "");
}

TEST_F(Output, JsonFailureCarriesTheCodeAndTheDifference) {
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  sim.setFlash({static_cast<uint8_t>(image[0x64] ^ 0xFF)}, 0x64);
  const CliRun r = run({"verify", "fw.bin", "--json"});
  EXPECT_EQ(r.exitCode, kExitVerify);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  checkSchema(events, sim.slavePath(), kExitVerify);
  const nlohmann::json& result = events.back();
  EXPECT_EQ(result["address"], 0x64);
  EXPECT_EQ(result["file_byte"], image[0x64]);
  EXPECT_EQ(result["flash_byte"], image[0x64] ^ 0xFF);
  EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("0x0064"));
  // The error also reaches a person on standard error.
  EXPECT_THAT(r.err, HasSubstr("0x0064"));
}

TEST_F(Output, JsonInfoPutsNothingElseOnStandardOutput) {
  const CliRun r = run({"info", "--json"});
  ASSERT_EQ(r.exitCode, kExitOk);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  checkSchema(events, sim.slavePath(), kExitOk);
  const nlohmann::json& result = events.back();
  EXPECT_EQ(result["maker"], "Atmel");
  EXPECT_EQ(result["flash_size"], 8192);
  EXPECT_EQ(result["signature"], nlohmann::json({0x1E, 0x52}));
  EXPECT_EQ(result["lock_mode"], "Mode 1, no lock protection");
}

TEST_F(Output, JsonFileErrorIsAResultEvenBeforeThePortOpens) {
  const CliRun r = run({"write", "missing.hex", "--json"});
  EXPECT_EQ(r.exitCode, kExitFile);
  checkSchema(jsonLines(r.out), sim.slavePath(), kExitFile);
  EXPECT_TRUE(sim.commands().empty());
}

TEST_F(Output, JsonDumpLearnsItsTotalFromTheAdapter) {
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.begin() + 500));
  const CliRun r = run({"read", "dump.bin", "--json"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read"}, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  checkSchema(events, sim.slavePath(), kExitOk);
  std::vector<unsigned long> totals;
  for (const nlohmann::json& e : events)
    if (e["event"] == "progress") totals.push_back(e["total"].get<unsigned long>());
  ASSERT_FALSE(totals.empty());
  for (unsigned long total : totals) EXPECT_EQ(total, 500u) << "the count \"b\" answered";
  EXPECT_EQ(events.back()["bytes"], 500);
}

TEST(OutputOnSim, JsonReadOnSimulatedPort) {
  ScopedWorkDir dir;
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog({"--json", "read", "all.hex", "--all", "-P", "sim:89S51"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read"}, r);
  checkSchema(jsonLines(r.out), "sim:89S51", kExitOk);
}

TEST_F(Output, LogFileOnlyWhenAskedFor) {
  CliRun r = run({"write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk);
  EXPECT_FALSE(fileExists(file("log.txt"))) << "no log without --log";

  r = run({"write", "fw.bin", "--log", "run.log"});
  ASSERT_EQ(r.exitCode, kExitOk);
  EXPECT_FALSE(fileExists(file("log.txt")));
  const std::string log = readFile(file("run.log"));
  const std::regex stamp("^[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} >>> .*\r$");
  const std::vector<std::string> lines = linesOf(log);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_THAT(log, HasSubstr("********** DetectDravik ****************"));
  EXPECT_THAT(log, HasSubstr("********** programFile ****************"));
  EXPECT_THAT(log, HasSubstr("Verify OK"));
}

}  // namespace
