// SPDX-License-Identifier: GPL-3.0-or-later
// With --json every run past the usage check ends with its results: a
// failure before the boards start (a missing file, a report or log folder
// that cannot be made) still gives a result for every board named and, for
// several boards, the summary. And the JSON Lines report carries every field
// of the CSV report.
#include <gmock/gmock.h>

#include <set>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::HasSubstr;

namespace {

struct EndCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> ports;  // the results expected, by slot
  const char* error;               // in every result
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class JsonEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(JsonEnd, EveryBoardGetsItsResultAndTheRunItsSummary) {
  const EndCase& c = GetParam();
  ScopedWorkDir dir;
  writeBytes(dir.file("fw.bin"), pattern(30));
  writeFile(dir.file("plain"), "a file, not a folder");
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog(c.args, options);
  ASSERT_EQ(r.exitCode, c.code) << describe(c.args, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  ASSERT_FALSE(events.empty()) << describe(c.args, r);

  std::vector<std::string> resultPorts;
  for (const nlohmann::json& e : events) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["v"], 1);
    if (e["event"] != "result") continue;
    resultPorts.push_back(e["port"]);
    EXPECT_EQ(e["slot"], static_cast<int>(resultPorts.size()));
    EXPECT_EQ(e["code"], c.code);
    EXPECT_FALSE(e["ok"].get<bool>());
    EXPECT_THAT(e["error"].get<std::string>(), HasSubstr(c.error));
  }
  EXPECT_EQ(resultPorts, c.ports) << r.out;

  const nlohmann::json& last = events.back();
  EXPECT_EQ(last["event"], "summary") << r.out;
  EXPECT_EQ(last["code"], c.code);
  EXPECT_EQ(last["boards"], static_cast<int>(c.ports.size()));
  EXPECT_EQ(last["failed"], static_cast<int>(c.ports.size()));
  EXPECT_EQ(last["ok"], 0);
  EXPECT_EQ(last["ports"], nlohmann::json(c.ports));
  // The human error stays on standard error.
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: "));
  EXPECT_THAT(r.err, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheBoardsStart, JsonEnd,
    ::testing::Values(
        EndCase{"MissingFile",
                {"--json", "write", "missing.bin", "-P", "sim:89S52", "-P", "sim:89S8253"},
                kExitFile,
                {"sim:89S52", "sim:89S8253"},
                "missing.bin"},
        EndCase{"ReportFolderMissing",
                {"--json", "info", "-P", "sim:89S52", "--report", "nowhere/run.csv"},
                kExitFile,
                {"sim:89S52"},
                "the report nowhere/run.csv"},
        EndCase{"LogFolderUnderAFile",
                {"--json", "info", "-P", "sim:89S52", "-P", "sim:89S51", "--log-dir", "plain/logs"},
                kExitFile,
                {"sim:89S52", "sim:89S51"},
                "the log folder plain/logs"},
        EndCase{"EmptyImageOnFourBoards",
                {"--json", "verify", "plain", "-P", "sim:89S52", "-P", "sim:89S52", "-P",
                 "sim:89S52", "-P", "sim:89S52", "--format", "hex"},
                kExitFile,
                {"sim:89S52", "sim:89S52", "sim:89S52", "sim:89S52"},
                "plain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonEndOne, PortsFileThatCannotBeReadEndsWithAResultAndASummary) {
  ScopedWorkDir dir;
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"--json", "info", "--ports-from", "none.txt"};
  const CliRun r = runZelmprog(args, options);
  ASSERT_EQ(r.exitCode, kExitFile) << describe(args, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  ASSERT_GE(events.size(), 2u) << r.out;
  const nlohmann::json& result = events[events.size() - 2];
  EXPECT_EQ(result["event"], "result");
  EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("--ports-from none.txt"));
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_EQ(events.back()["code"], kExitFile);
}

TEST(JsonEndOne, OneBoardEndsWithItsResult) {
  ScopedWorkDir dir;
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"--json", "write", "missing.bin", "-P", "sim:89S52"};
  const CliRun r = runZelmprog(args, options);
  ASSERT_EQ(r.exitCode, kExitFile) << describe(args, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["code"], kExitFile);
}

TEST(JsonReport, HoldsEveryFieldOfTheCsvReport) {
  ScopedWorkDir dir;
  writeBytes(dir.file("fw.bin"), pattern(30));
  CliOptions options;
  options.cwd = dir.path();
  for (const char* report : {"run.csv", "run.jsonl"}) {
    const std::vector<std::string> args = {"write", "fw.bin",   "-P",       "sim:89S52",
                                           "-P",    "sim:none", "--report", report};
    const CliRun r = runZelmprog(args, options);
    ASSERT_EQ(r.exitCode, 7) << describe(args, r);
  }
  const std::vector<std::string> csv = linesOf(readFile(dir.file("run.csv")));
  ASSERT_EQ(csv.size(), 3u);
  std::vector<std::string> columns;
  for (std::size_t at = 0, comma; at <= csv[0].size(); at = comma + 1) {
    comma = csv[0].find(',', at);
    if (comma == std::string::npos) comma = csv[0].size();
    columns.push_back(csv[0].substr(at, comma - at));
  }
  const std::vector<nlohmann::json> rows = jsonLines(readFile(dir.file("run.jsonl")));
  ASSERT_EQ(rows.size(), 2u);
  for (const nlohmann::json& row : rows) {
    SCOPED_TRACE(row.dump());
    for (const std::string& column : columns) EXPECT_TRUE(row.contains(column)) << column;
  }
  EXPECT_EQ(rows[0]["result"], "ok");
  EXPECT_EQ(rows[1]["result"], "FAILED");
  EXPECT_THAT(csv[2], HasSubstr(",FAILED,5,"));
}

}  // namespace
