// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog's chip names come from the chip table: --chip takes each row, its
// help and its error list them, and the bash completion offers the same.
#include <gmock/gmock.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ChipTable.h"
#include "CliTest.h"
#include "ExitCode.h"

using ::testing::HasSubstr;

namespace {

std::vector<std::string> withAuto() {
  std::vector<std::string> names = chipNames();
  names.insert(names.begin(), "auto");
  return names;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The words the completion file offers for the line's words, the last being
// the one under the cursor; bash-completion is not loaded and no zelmprog is
// on the PATH, as on a bare system.
std::vector<std::string> completion(const std::vector<std::string>& words) {
  std::string script =
      "source " + shellQuoted(ZELM_BINARY_DIR "/data/zelmprog.bash") + " || exit 3; COMP_WORDS=(";
  for (const std::string& w : words) script += " " + shellQuoted(w);
  script += " ); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; PATH=/nonexistent; _zelmprog; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> out;
  FILE* pipe = popen(("bash --norc --noprofile -c " + shellQuoted(script) + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  pclose(pipe);
  std::istringstream lines(text);
  for (std::string word; std::getline(lines, word);)
    if (!word.empty()) out.push_back(word);
  return out;
}

}  // namespace

TEST(ChipNames, HelpAndUnknownChipErrorListTheTable) {
  const CliRun help = runZelmprog({"--help"});
  EXPECT_EQ(help.exitCode, kExitOk);
  EXPECT_THAT(help.out, HasSubstr("-c,--chip " + joinWords(withAuto(), "|", "|") + "\n"));

  const std::vector<std::string> args = {"info", "-c", "89C51", "-P", "sim:89S52"};
  const CliRun r = runZelmprog(args);
  EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
  EXPECT_THAT(r.err,
              HasSubstr("unknown chip '89C51' (" + joinWords(withAuto(), ", ", " or ") + ")\n"))
      << describe(args, r);
}

TEST(ChipNames, ChipTakesEveryRowAndTellsItFromTheOthers) {
  for (const ChipRow& row : kChipTable) {
    SCOPED_TRACE(row.name);
    const std::string port = std::string("sim:") + row.name;
    std::vector<std::string> args = {"info", "-P", port, "--chip", "at" + lower(row.name)};
    CliRun r = runZelmprog(args);
    EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
    EXPECT_THAT(r.out, HasSubstr(std::string("Chip        AT") + row.name + "\n"));
    EXPECT_THAT(r.out, HasSubstr("Flash       " + std::to_string(row.flashSize) + " bytes\n"));

    for (const ChipRow& other : kChipTable) {
      if (&other == &row) continue;
      args = {"info", "-P", port, "--chip", other.name};
      r = runZelmprog(args);
      EXPECT_EQ(r.exitCode, kExitChip) << describe(args, r);
      EXPECT_THAT(r.err, HasSubstr(std::string("not the AT") + other.name + " asked for"));
    }
  }
}

TEST(ChipNames, CompletionOffersTheTablesChipsAndTheSimulatorsPorts) {
  std::vector<std::string> expected = withAuto();
  EXPECT_EQ(completion({"zelmprog", "-c", ""}), expected);
  EXPECT_EQ(completion({"zelmprog", "--chip", ""}), expected);

  // sim: ports are the chips the simulator models; the table test holds those to the table.
  expected.clear();
  for (const zelmsim::SimulatedChip& chip : zelmsim::simulatedChips())
    expected.push_back(std::string("sim:") + chip.name);
  EXPECT_EQ(completion({"zelmprog", "-P", "sim"}), expected);
}

TEST(ChipNames, EmptySocketIsToldWhichRepliesAChipGives) {
  const std::vector<std::string> args = {"info", "-P", "sim:none"};
  const CliRun r = runZelmprog(args);
  EXPECT_EQ(r.exitCode, kExitChip) << describe(args, r);
  EXPECT_THAT(r.err,
              HasSubstr("No chip found: the adapter answered 0 to \"p\" (a chip answers 1 or 2)"))
      << describe(args, r);
}

TEST(ChipNames, UnknownSimulatedChipListsTheSimulatorsPorts) {
  const std::vector<std::string> args = {"info", "-P", "sim:89C2051"};
  const CliRun r = runZelmprog(args);
  EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr("unknown simulated chip in 'sim:89C2051' (sim:89S51, sim:89S52, "
                               "sim:89S8253 or sim:none)\n"))
      << describe(args, r);
}
