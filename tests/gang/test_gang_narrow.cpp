// SPDX-License-Identifier: GPL-3.0-or-later
// The gang's live lines on terminals of set widths: each fits; below 40
// columns, whole prefixed lines per 10 % as off a terminal.
#include <gmock/gmock.h>

#include "ExitCode.h"
#include "GangTest.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class GangNarrow : public PtyGang {};

TEST_F(GangNarrow, BelowFortyColumnsWholeLinesAsOffATerminal) {
  writeBytes(file("fw.bin"), pattern(300));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = 32;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no redrawing:\n" << r.err;
  for (int slot = 1; slot <= kBoards; ++slot) {
    const std::string prefix = "[" + std::to_string(slot) + " " + port(slot) + "]";
    EXPECT_THAT(r.err, HasSubstr(prefix + " write 50%\r\n"));
    EXPECT_THAT(r.err, HasSubstr(prefix + " verify 100% ("));
  }
  EXPECT_EQ(tableRows(r.out).size(), 4u);
}

// The narrowest terminal named: every progress line fits, the time of a
// finished phase in short.
TEST_F(GangNarrow, ProgressLinesFitAThirtyColumnTerminal) {
  writeBytes(file("fw.bin"), pattern(300));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = 30;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  std::size_t finished = 0;
  for (std::string line : linesOf(r.err)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('%') == std::string::npos) continue;
    EXPECT_LE(line.size(), 29u) << line;
    finished += line.find("verify 100%") != std::string::npos;
  }
  EXPECT_EQ(finished, static_cast<std::size_t>(kBoards)) << r.err;
}

TEST_F(GangNarrow, LiveLinesFitAFortyFiveColumnTerminalWithTheirPerCent) {
  writeBytes(file("fw.bin"), pattern(2000));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = 45;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  std::size_t live = 0;
  for (const std::string& line : linesOf(r.err)) {
    std::string plain = line;
    for (std::size_t at; (at = plain.find("\x1b[")) != std::string::npos;)
      plain.erase(at, plain.find_first_of("AKJ", at) - at + 1);
    if (!plain.empty() && plain[0] == '\r') plain.erase(0, 1);
    EXPECT_LE(plain.size(), 44u) << plain;
    if (plain.find('[') != std::string::npos && plain.find('%') != std::string::npos) ++live;
  }
  EXPECT_GT(live, 4u) << "live lines with a bar and a per cent:\n" << r.err;
}

}  // namespace
