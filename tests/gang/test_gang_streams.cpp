// SPDX-License-Identifier: GPL-3.0-or-later
// A gang's outputs: the final table on standard output and the rest on
// standard error; boards that --fail-fast stopped shown as "stopped" in the
// table, the report and the JSON.
#include <gmock/gmock.h>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Detection, lock bits, erase, then "p" and "w" before the first "d".
constexpr int kCommandsBeforeFirstByte = 6 + 3 + 2;

class GangStreams : public PtyGang {};

TEST_F(GangStreams, TheTableAloneOnStandardOutputProgressAndHintsOnStandardError) {
  sim(3).removeChip();
  writeBytes(file("fw.bin"), pattern(80));
  const CliRun r = run({"write", "fw.bin"});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  const std::vector<std::string> out = linesOf(r.out);
  ASSERT_EQ(out.size(), 6u) << "header, four rows, counts:\n" << r.out;
  EXPECT_THAT(out[0], StartsWith("Slot  Port"));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_THAT(out[static_cast<std::size_t>(slot)],
                ContainsRegex("^ +" + std::to_string(slot) + "  " + port(slot) + " "));
  EXPECT_EQ(out[5], "4 boards: 3 ok, 1 failed");
  EXPECT_EQ(tableRows(r.out).size(), 4u);

  EXPECT_THAT(r.err, HasSubstr("] write 50%"));
  EXPECT_THAT(r.err, HasSubstr("zelmprog: hint: Check that a chip sits in the socket"));
  EXPECT_THAT(r.err, Not(HasSubstr("Slot  Port")));
  EXPECT_THAT(r.out, Not(HasSubstr("hint")));
}

TEST_F(GangStreams, JsonWithVerboseKeepsTheTableOffStandardOutput) {
  writeBytes(file("fw.bin"), pattern(40));
  const CliRun r = run({"--json", "-v", "write", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_THAT(r.out, Not(HasSubstr("Slot  Port")));
  EXPECT_THAT(r.err, HasSubstr("Slot  Port")) << "-v: the human view on standard error";
}

class GangStopped : public PtyGang, public ::testing::WithParamInterface<bool> {};

// Board 2 goes mute in mid-write; --fail-fast stops the other three.
TEST_P(GangStopped, BoardsThatFailFastStoppedSayStopped) {
  const bool json = GetParam();
  writeBytes(file("fw.bin"), pattern(1500));
  for (int slot : {1, 3, 4}) sim(slot).setPaced(true);
  sim(2).muteAfter(kCommandsBeforeFirstByte + 20);
  std::vector<std::string> args = {"write", "fw.bin", "--fail-fast", "--report",
                                   json ? "run.jsonl" : "run.csv"};
  if (json) args.push_back("--json");
  const CliRun r = run(args);
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe(withPorts(args), r);

  if (json) {
    std::map<int, nlohmann::json> results;
    for (const nlohmann::json& e : jsonLines(r.out))
      if (e["event"] == "result") results[e["slot"].get<int>()] = e;
    ASSERT_EQ(results.size(), 4u) << r.out;
    EXPECT_EQ(results[2]["result"], "FAILED");
    for (int slot : {1, 3, 4}) {
      EXPECT_EQ(results[slot]["result"], "stopped") << results[slot].dump();
      EXPECT_EQ(results[slot]["code"], kExitStopped);
    }
    const std::vector<nlohmann::json> report = jsonLines(readFile(file("run.jsonl")));
    ASSERT_EQ(report.size(), 4u);
    for (const nlohmann::json& row : report)
      EXPECT_EQ(row["result"], row["slot"] == 2 ? "FAILED" : "stopped") << row.dump();
    return;
  }
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out << r.err;
  EXPECT_THAT(rows.at(2), ContainsRegex("AT89S52 +FAILED 4 "));
  for (int slot : {1, 3, 4}) {
    EXPECT_THAT(rows.at(slot),
                AllOf(ContainsRegex("AT89S52 +stopped +[0-9]+ "),
                      HasSubstr("Stopped because board 2 (" + port(2) + ") failed (--fail-fast)"),
                      Not(HasSubstr("FAILED"))));
    EXPECT_THAT(r.err, HasSubstr("[" + std::to_string(slot) + " " + port(slot) +
                                 "] stopped: Stopped because board 2"));
  }
  const std::vector<std::string> csv = linesOf(readFile(file("run.csv")));
  ASSERT_EQ(csv.size(), 5u);
  EXPECT_THAT(csv[2], HasSubstr(",89S52,FAILED,4,"));
  for (std::size_t line : {1u, 3u, 4u}) EXPECT_THAT(csv[line], HasSubstr(",89S52,stopped,130,"));
}

INSTANTIATE_TEST_SUITE_P(Outputs, GangStopped, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "Json" : "Table");
                         });

}  // namespace
