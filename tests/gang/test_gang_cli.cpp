// SPDX-License-Identifier: GPL-3.0-or-later
// The real zelmprog with four simulated adapters at once: on pseudo-terminals
// (the flash and the wire of every adapter inspected afterwards) and on sim:.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Detection ("p", two "c"), the lock bits ("p", "c", "r"), the erase ("p",
// "e", "r"), then "p" and "w" before the first "d".
constexpr int kCommandsBeforeFirstByte = 6 + 3 + 2;

std::string prefixOf(int slot, const std::string& port) {
  return "[" + std::to_string(slot) + " " + port + "]";
}

class Gang : public PtyGang {};

TEST_F(Gang, AllFourBoardsProgrammedAndVerifiedWithTableReportAndLogs) {
  const Bytes image = pattern(600);
  writeBytes(file("fw.bin"), image);
  const std::vector<std::string> args = {"write",   "fw.bin",    "--report",
                                         "run.csv", "--log-dir", "logs/today"};
  const CliRun r = run(args);
  ASSERT_EQ(r.exitCode, kExitOk) << describe(withPorts(args), r);
  EXPECT_THAT(r.out, StartsWith("Slot  Port")) << "standard output holds the table alone";

  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.err;
  for (int slot = 1; slot <= kBoards; ++slot) {
    SCOPED_TRACE("board " + std::to_string(slot));
    EXPECT_EQ(flashPrefix(sim(slot), image.size()), image);
    EXPECT_EQ(countOf(sim(slot).commands(), "g"), image.size()) << "every byte read back";
    EXPECT_THAT(lastCommands(sim(slot), 1), ElementsAre("r"));
    EXPECT_THAT(rows.at(slot), ContainsRegex("^ +" + std::to_string(slot) + "  " + port(slot) +
                                             " +- +AT89S52 +ok +600 +[0-9]+\\.[0-9][0-9]$"));
    // One log per board, named after its port, in the window's format.
    std::string name = port(slot);
    name[name.find('/')] = '_';
    const std::string log = readFile(file("logs/today/" + name + ".log"));
    EXPECT_THAT(log, HasSubstr(">>> ********** programFile ****************"));
    EXPECT_THAT(log, HasSubstr("/dev/" + port(slot)));
    for (int other = 1; other <= kBoards; ++other)
      if (other != slot) {
        EXPECT_THAT(log, Not(HasSubstr("/dev/" + port(other) + "\r\n")));
      }
  }
  EXPECT_THAT(r.out, HasSubstr("4 boards: 4 ok, 0 failed"));

  const std::vector<std::string> csv = linesOf(readFile(file("run.csv")));
  ASSERT_EQ(csv.size(), 5u);
  EXPECT_EQ(csv[0], "slot,port,serial,chip,result,code,bytes,seconds,error,finished");
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_THAT(csv[static_cast<std::size_t>(slot)],
                ContainsRegex("^" + std::to_string(slot) + ",/dev/" + port(slot) +
                              ",,89S52,ok,0,600,[0-9.]+,,20[0-9-]+T[0-9:]+Z$"));
}

TEST_F(Gang, LinesNotOnATerminalArePrefixedWholeLines) {
  writeBytes(file("fw.bin"), pattern(400));
  const CliRun r = run({"write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no carriage returns off a terminal";
  bool inTable = false;
  std::map<std::string, int> verifyLines;
  for (const std::string& line : linesOf(r.err)) {
    if (line.empty() || line.rfind("Slot  Port", 0) == 0) {
      inTable = inTable || !line.empty();
      continue;
    }
    if (inTable) continue;
    SCOPED_TRACE(line);
    ASSERT_THAT(line, StartsWith("["));
    const std::string prefix = line.substr(0, line.find(']') + 1);
    // Never a second board's text inside one line.
    for (int slot = 1; slot <= kBoards; ++slot)
      if (prefix != prefixOf(slot, port(slot))) {
        EXPECT_THAT(line, Not(HasSubstr(prefixOf(slot, port(slot)))));
      }
    if (line.find("] verify ") != std::string::npos) ++verifyLines[prefix];
  }
  for (int slot = 1; slot <= kBoards; ++slot) {
    const std::string prefix = prefixOf(slot, port(slot));
    EXPECT_EQ(verifyLines[prefix], 11) << prefix << ": verify 0% to 100% in tens";
    EXPECT_THAT(r.err, HasSubstr(prefix + " verify 40%\n"));
    EXPECT_THAT(r.err, HasSubstr(prefix + " ok: AT89S52, 400 bytes in "));
  }
}

TEST_F(Gang, OnATerminalOneLiveLinePerBoardRedrawnInPlace) {
  writeBytes(file("fw.bin"), pattern(3000));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = 90;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  // Redrawn: back up over the four lines, each cleared and drawn anew.
  EXPECT_THAT(r.err, HasSubstr("\x1b[4A\r\x1b[K 1  " + port(1)));
  EXPECT_THAT(r.err, ContainsRegex("write +\\[#* *\\] +[0-9]+%"));
  EXPECT_THAT(r.err, Not(HasSubstr("] write 10%"))) << "no progress lines on a terminal";
  for (const std::string& line : linesOf(r.err)) {
    std::string plain = line;
    for (std::size_t at; (at = plain.find("\x1b[")) != std::string::npos;)
      plain.erase(at, plain.find_first_of("AKJ", at) - at + 1);
    if (!plain.empty() && plain[0] == '\r') plain.erase(0, 1);
    EXPECT_LE(plain.size(), 89u) << "a live line wider than the terminal breaks the redraw: "
                                 << plain;
  }
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [slot, row] : rows) EXPECT_THAT(row, HasSubstr(" ok "));
}

TEST_F(Gang, OneMutedAndOneHungUpInMidWriteWhileTheOtherTwoFinishVerified) {
  const Bytes image = pattern(500);
  writeBytes(file("fw.bin"), image);
  sim(2).muteAfter(kCommandsBeforeFirstByte + 200);
  sim(3).hangUpAfter(kCommandsBeforeFirstByte + 300);
  const std::vector<std::string> args = {"write", "fw.bin", "--report", "run.jsonl"};
  const CliRun r = run(args);
  ASSERT_EQ(r.exitCode, 7) << "some failed, some succeeded\n" << describe(withPorts(args), r);

  for (int slot : {1, 4}) {
    EXPECT_EQ(flashPrefix(sim(slot), image.size()), image) << "board " << slot;
    EXPECT_EQ(countOf(sim(slot).commands(), "g"), image.size()) << "board " << slot;
  }
  EXPECT_EQ(countOf(sim(2).commands(), "g"), 0u) << "the muted board went no further";
  EXPECT_FALSE(sim(2).commands().empty());
  const std::vector<std::string> muted = sim(2).commands();
  ASSERT_GE(muted.size(), 3u);
  EXPECT_EQ(muted[muted.size() - 3].front(), 'd') << "the failed exchange";
  EXPECT_THAT(lastCommands(sim(2), 2), ElementsAre("w", "r")) << "then only the release";
  EXPECT_TRUE(sim(3).hungUp());

  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.err;
  EXPECT_THAT(rows.at(1), ContainsRegex("AT89S52 +ok +500 "));
  EXPECT_THAT(rows.at(4), ContainsRegex("AT89S52 +ok +500 "));
  EXPECT_THAT(rows.at(2), AllOf(ContainsRegex("AT89S52 +FAILED 4 "),
                                HasSubstr("Programming stopped at 0x00C8: No reply from adapter to "
                                          "\"d"),
                                HasSubstr("within 1000 ms (/dev/" + port(2) + ")")));
  EXPECT_THAT(rows.at(3), AllOf(ContainsRegex("AT89S52 +FAILED 4 "),
                                HasSubstr("Programming stopped at 0x012C: Adapter hung up"),
                                HasSubstr("(/dev/" + port(3) + ")")));
  EXPECT_THAT(r.out, HasSubstr("4 boards: 2 ok, 2 failed"));

  // The report says the same, one JSON object per board.
  const std::vector<nlohmann::json> report = jsonLines(readFile(file("run.jsonl")));
  ASSERT_EQ(report.size(), 4u);
  for (const nlohmann::json& row : report) {
    const int slot = row["slot"];
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["port"], "/dev/" + port(slot));
    EXPECT_EQ(row["chip"], "89S52");
    EXPECT_EQ(row["ok"], slot == 1 || slot == 4);
    EXPECT_EQ(row["code"], slot == 1 || slot == 4 ? 0 : 4);
    EXPECT_EQ(row["error"].get<std::string>().empty(), slot == 1 || slot == 4);
  }
}

TEST_F(Gang, AllFailingForOneReasonExitWithThatReason) {
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).removeChip();
  writeBytes(file("fw.bin"), pattern(100));
  const CliRun r = run({"write", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitChip) << r.err;
  for (const auto& [slot, row] : tableRows(r.out))
    EXPECT_THAT(row, AllOf(ContainsRegex(" - +FAILED 5 "), HasSubstr("No chip found")));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_EQ(countOf(sim(slot).commands(), "e"), 0u) << "nothing erased";
  ASSERT_NE(r.err.find("zelmprog: hint: Check that a chip sits in the socket"), std::string::npos);
  EXPECT_EQ(r.err.find("zelmprog: hint: Check that a chip sits in the socket"),
            r.err.rfind("zelmprog: hint: Check that a chip sits in the socket"))
      << "the hint once after the table, for all four";
}

TEST_F(Gang, AllFailingForDifferentReasonsExitSeven) {
  sim(1).removeChip();
  sim(2).removeChip();
  sim(3).muteAfter(0);
  sim(4).muteAfter(0);
  const CliRun r = run({"info"});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows.at(1), HasSubstr("FAILED 5"));
  EXPECT_THAT(rows.at(3), HasSubstr("FAILED 4"));
}

TEST_F(Gang, FailFastStopsTheOthersEachAfterItsClosingWAndR) {
  const Bytes image = pattern(1500);
  writeBytes(file("fw.bin"), image);
  // The others at the pace of the wire, so that they are mid-write when board 2 fails.
  for (int slot : {1, 3, 4}) sim(slot).setPaced(true);
  sim(2).muteAfter(kCommandsBeforeFirstByte + 20);
  const CliRun r = run({"write", "fw.bin", "--fail-fast", "--json"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << "the one real failure's code\n" << r.err;

  for (int slot : {1, 3, 4}) {
    SCOPED_TRACE("board " + std::to_string(slot));
    const std::vector<std::string> commands = sim(slot).commands();
    EXPECT_THAT(lastCommands(sim(slot), 2), ElementsAre("w", "r"));
    EXPECT_GT(countOf(commands, "w"), 1u);
    std::size_t bytes = 0;
    for (const std::string& c : commands) bytes += c.front() == 'd';
    EXPECT_LT(bytes, image.size()) << "stopped in mid-write";
    EXPECT_EQ(countOf(commands, "g"), 0u);
  }
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  std::map<int, nlohmann::json> results;
  for (const nlohmann::json& e : events)
    if (e["event"] == "result") results[e["slot"].get<int>()] = e;
  ASSERT_EQ(results.size(), 4u) << r.out;
  EXPECT_EQ(results[2]["code"], kExitAdapter);
  for (int slot : {1, 3, 4}) {
    EXPECT_EQ(results[slot]["code"], kExitStopped);
    EXPECT_EQ(results[slot]["error"],
              "Stopped because board 2 (" + port(2) + ") failed (--fail-fast)");
  }
  ASSERT_FALSE(events.empty());
  const nlohmann::json& summary = events.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["boards"], 4);
  EXPECT_EQ(summary["ok"], 0);
  EXPECT_EQ(summary["failed"], 4);
  EXPECT_EQ(summary["stopped"], 3);
  EXPECT_EQ(summary["code"], kExitAdapter);
  // --json keeps standard error to the failures.
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: " + prefixOf(2, port(2)) +
                               " Programming stopped at 0x0014: No reply"));
  EXPECT_THAT(r.err, Not(HasSubstr("write 10%")));
}

class GangSignal : public PtyGang, public ::testing::WithParamInterface<int> {};

TEST_P(GangSignal, StopsEveryBoardAfterItsClosingWAndR) {
  const Bytes image = pattern(1000);
  writeBytes(file("fw.bin"), image);
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).setPaced(true);
  CliProcess zelmprog;
  CliOptions options;
  options.cwd = dir.path();
  ASSERT_TRUE(zelmprog.start(withPorts({"write", "fw.bin", "--report", "run.csv"}), options));
  // Every board well into its write.
  for (int slot = 1; slot <= kBoards; ++slot)
    ASSERT_TRUE(sim(slot).waitForCommands(kCommandsBeforeFirstByte + 30, 60000));
  zelmprog.signal(GetParam());
  const CliRun r = zelmprog.wait();
  EXPECT_EQ(r.exitCode, kExitStopped) << r.err;

  for (int slot = 1; slot <= kBoards; ++slot) {
    SCOPED_TRACE("board " + std::to_string(slot));
    EXPECT_THAT(lastCommands(sim(slot), 2), ElementsAre("w", "r"));
    std::size_t bytes = 0;
    for (const std::string& c : sim(slot).commands()) bytes += c.front() == 'd';
    EXPECT_LT(bytes, image.size());
    EXPECT_EQ(countOf(sim(slot).commands(), "g"), 0u) << "no verify after the stop";
  }
  const std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.err;
  // Nothing failed on those boards: the signal ended their jobs.
  for (const auto& [slot, row] : rows) {
    EXPECT_THAT(row, HasSubstr("stopped"));
    EXPECT_THAT(row, Not(HasSubstr("FAILED")));
  }
  EXPECT_THAT(r.out, HasSubstr("4 boards: 0 ok, 4 failed (4 stopped)"));
  const std::vector<std::string> csv = linesOf(readFile(file("run.csv")));
  ASSERT_EQ(csv.size(), 5u) << "the report is written after a stop too";
  EXPECT_THAT(csv[1], HasSubstr(",stopped,130,"));
}

INSTANTIATE_TEST_SUITE_P(Signals, GangSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST_F(Gang, EraseBlankCheckAndLockOnFourBoards) {
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).setFlash(pattern(300, slot));
  CliRun r = run({"erase"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_EQ(flashPrefix(sim(slot), 300), Bytes(300, 0xFF)) << "board " << slot;

  sim(2).setFlash({0x12}, 0x40);
  sim(3).setFlash({0x34}, 0x1FFF);
  r = run({"blank-check"});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  std::map<int, std::string> rows = tableRows(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.err;
  EXPECT_THAT(rows.at(1), ContainsRegex(" ok +8192 "));
  EXPECT_THAT(rows.at(2), HasSubstr("FAILED 6 "));
  EXPECT_THAT(rows.at(2), HasSubstr("Not blank: 0x0040 holds 12"));
  EXPECT_THAT(rows.at(3), HasSubstr("Not blank: 0x1FFF holds 34"));
  EXPECT_THAT(rows.at(4), ContainsRegex(" ok +8192 "));

  r = run({"lock", "3"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_EQ(sim(slot).programmedLockBits(), 3) << "board " << slot;
}

TEST_F(Gang, TwoNamesOfOneDeviceAreRefusedBeforeAnyPortIsOpened) {
  const std::string slave = "/dev/" + port(1);
  const std::string link = file("adapter-link");
  ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
  CliOptions options;
  options.cwd = dir.path();
  CliRun r = runZelmprog({"info", "-P", port(1), "-P", port(2), "-P", link}, options);
  EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
  EXPECT_THAT(r.err, HasSubstr(link));

  // Another node of the same device: the same device number, another path.
  struct stat st;
  ASSERT_EQ(stat(slave.c_str(), &st), 0);
  const std::string node = file("adapter-node");
  if (mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev) != 0)
    GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (needs root)";
  r = runZelmprog({"info", "-P", port(1), "-P", port(2), "-P", node}, options);
  EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ports " + port(1) + " and " + node + " are one device"));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_TRUE(sim(slot).commands().empty()) << "board " << slot;
}

TEST_F(Gang, PortsFromAFileAndAUnwritableReportOrLogFolder) {
  writeBytes(file("fw.bin"), pattern(50));
  std::string list = "# the fixture's adapters\n";
  for (int slot = 1; slot <= kBoards; ++slot) list += port(slot) + "\n";
  writeFile(file("ports.txt"), list);
  CliOptions options;
  options.cwd = dir.path();
  CliRun r = runZelmprog({"verify", "fw.bin", "--ports-from", "ports.txt"}, options);
  EXPECT_EQ(r.exitCode, kExitVerify) << "blank flash differs everywhere\n" << r.err;
  EXPECT_EQ(tableRows(r.out).size(), 4u);

  writeFile(file("plain"), "a file, not a folder");
  for (int slot = 1; slot <= kBoards; ++slot) sim(slot).clearRecording();
  r = runZelmprog({"info", "--ports-from", "ports.txt", "--log-dir", "plain/logs"}, options);
  EXPECT_EQ(r.exitCode, kExitFile) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the log folder plain/logs"));
  r = runZelmprog({"info", "--ports-from", "ports.txt", "--report", "missing/run.csv"}, options);
  EXPECT_EQ(r.exitCode, kExitFile) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the report missing/run.csv"));
  for (int slot = 1; slot <= kBoards; ++slot)
    EXPECT_TRUE(sim(slot).commands().empty()) << "nothing sent before the outputs were sure";
}

TEST(GangOnSim, FourInProcessAdaptersWithJsonEvents) {
  ScopedWorkDir dir;
  writeBytes(dir.file("fw.bin"), pattern(700));
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"write",     "fw.bin", "--json",      "-P",
                                         "sim:89S52", "-P",     "sim:89S8253", "-P",
                                         "sim:89S51", "-P",     "sim:89S52"};
  const CliRun r = runZelmprog(args, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe(args, r);
  const std::vector<nlohmann::json> events = jsonLines(r.out);
  std::map<int, int> results;
  std::map<int, std::string> lastPhase;
  for (const nlohmann::json& e : events) {
    ASSERT_TRUE(e.contains("port")) << e.dump();
    EXPECT_EQ(e["v"], 1);
    if (e["event"] == "progress") lastPhase[e["slot"].get<int>()] = e["phase"];
    if (e["event"] != "result") continue;
    ++results[e["slot"].get<int>()];
    EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    EXPECT_TRUE(e["verified"].get<bool>()) << e.dump();
    EXPECT_EQ(e["bytes"], 700);
  }
  EXPECT_EQ(results, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  for (int slot = 1; slot <= 4; ++slot) EXPECT_EQ(lastPhase[slot], "verify");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_EQ(events.back()["boards"], 4);
  EXPECT_EQ(events.back()["ok"], 4);
  EXPECT_EQ(events.back()["failed"], 0);
  EXPECT_EQ(events.back()["code"], 0);
  EXPECT_EQ(events.back()["ports"],
            nlohmann::json({"sim:89S52", "sim:89S8253", "sim:89S51", "sim:89S52"}));
  EXPECT_EQ(r.err, "") << "--json: nothing but failures on standard error";
}

}  // namespace
