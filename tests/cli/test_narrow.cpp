// SPDX-License-Identifier: GPL-3.0-or-later
// The single board's bar on terminals of set widths (a pseudo-terminal with
// its window size set): every drawing fits the width, or \r could not draw
// over it; below 40 columns, whole lines per 10 % as off a terminal.
#include <gmock/gmock.h>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The pieces of a terminal's text between carriage returns and line feeds,
// with the escape sequences taken out.
std::vector<std::string> drawings(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      pieces.emplace_back();
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

class Narrow : public CliSim, public ::testing::WithParamInterface<int> {};

TEST_P(Narrow, EveryDrawingOfTheBarFitsTheTerminal) {
  const int columns = GetParam();
  writeBytes(file("fw.bin"), pattern(1500));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = columns;
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  std::size_t bars = 0;
  for (const std::string& piece : drawings(r.err)) {
    if (piece.find(" | ") == std::string::npos) continue;
    ++bars;
    EXPECT_LE(piece.size(), static_cast<std::size_t>(columns - 1))
        << "wider than the terminal: \"" << piece << "\"";
    EXPECT_THAT(piece, ::testing::ContainsRegex("[0-9]+%")) << "the per cent is never cut off";
  }
  EXPECT_GT(bars, 10u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\rVerifying | "));
}

INSTANTIATE_TEST_SUITE_P(Widths, Narrow, ::testing::Values(40, 45, 52, 60, 72),
                         [](const auto& info) { return std::to_string(info.param) + "Columns"; });

class TooNarrow : public CliSim, public ::testing::WithParamInterface<int> {};

TEST_P(TooNarrow, BelowFortyColumnsLinesAtEveryTenPerCent) {
  writeBytes(file("fw.bin"), pattern(600));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = GetParam();
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Writing   |")));
  for (const char* line : {"write 0%\r\n", "write 50%\r\n", "verify 100% ("})
    EXPECT_THAT(r.err, HasSubstr(line)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Widths, TooNarrow, ::testing::Values(20, 39),
                         [](const auto& info) { return std::to_string(info.param) + "Columns"; });

TEST_F(CliSim, ColumnsNamesTheWidthWhenTheTerminalDoesNot) {
  writeBytes(file("fw.bin"), pattern(600));
  CliOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = 0;  // a terminal that tells no size
  options.env["COLUMNS"] = "30";
  const CliRun r = run({"write", "fw.bin"}, options);
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("write 50%")) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Writing   |")));
}

}  // namespace
