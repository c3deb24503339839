// SPDX-License-Identifier: GPL-3.0-or-later
// 100 gang runs of four boards on sim: links, with faults at random boards
// and commands: every board ends verified or with a clear failure within its
// bound, the table says what each board really did, and no descriptor or
// thread is left behind.
#include <gmock/gmock.h>

#include <map>
#include <random>

#include "ExitCode.h"
#include "GangTest.h"
#include "ReplyParser.h"

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr int kRuns = 100;
constexpr std::size_t kImageSize = 64;
// Detection and lock bits (6), erase (3), "p" "w", the bytes, "w" "r", then
// the verify's "p" "w", the bytes and "r".
constexpr int kBoardCommands =
    6 + 3 + 2 + static_cast<int>(kImageSize) + 2 + 2 + static_cast<int>(kImageSize) + 1;
// A hang check, not a speed target: the longest honest wait is the erase's.
constexpr double kBoardBoundSeconds = (kEraseReplyTimeoutMs + 2000) / 1000.0;

enum class Fault { None, StrayByte, Garbage, HangUp, Mute, LateInBound, LateOutOfBound };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::StrayByte:
      return "stray byte";
    case Fault::Garbage:
      return "garbage";
    case Fault::HangUp:
      return "hang-up";
    case Fault::Mute:
      return "mute";
    case Fault::LateInBound:
      return "late reply in bound";
    case Fault::LateOutOfBound:
      return "late reply out of bound";
  }
  return "?";
}

// A lost reply costs a full timeout, so those stay rare enough for the soak
// to take seconds, not minutes.
const std::pair<Fault, int> kShares[] = {
    {Fault::None, 35}, {Fault::StrayByte, 18},  {Fault::Garbage, 18},      {Fault::HangUp, 18},
    {Fault::Mute, 4},  {Fault::LateInBound, 4}, {Fault::LateOutOfBound, 3}};

Fault pick(std::mt19937& rng) {
  int total = 0;
  for (const auto& [fault, weight] : kShares) total += weight;
  int roll = static_cast<int>(rng() % static_cast<unsigned>(total));
  for (const auto& [fault, weight] : kShares) {
    if (roll < weight) return fault;
    roll -= weight;
  }
  return Fault::None;
}

void arm(zelmsim::AdapterSim& sim, Fault fault, int at, uint32_t seed) {
  switch (fault) {
    case Fault::None:
      break;
    case Fault::StrayByte:
      sim.strayByteAfter(at);
      break;
    case Fault::Garbage:
      sim.garbageAfter(at, seed);
      break;
    case Fault::HangUp:
      sim.hangUpAfter(at);
      break;
    case Fault::Mute:
      sim.muteAfter(at);
      break;
    case Fault::LateInBound:
      sim.lateReplyAfter(at, kReplyTimeoutMs / 3);
      break;
    case Fault::LateOutOfBound:
      sim.lateReplyAfter(at, kReplyTimeoutMs + 400);
      break;
  }
}

TEST(GangSoak, EveryBoardEndsVerifiedOrFailsClearlyAndTheTableSaysWhich) {
  const int descriptors = openDescriptorCount();
  const int threads = threadCount();
  std::mt19937 rng(0x6A46);
  std::map<std::string, int> outcomes;

  for (int run = 0; run < kRuns; ++run) {
    SimGang gang;
    Bytes image(kImageSize);
    for (unsigned char& b : image) b = static_cast<unsigned char>(rng() & 0xFF);
    Fault faults[4];
    int at[4];
    for (int i = 0; i < 4; ++i) {
      faults[i] = pick(rng);
      at[i] = static_cast<int>(rng() % kBoardCommands);
      arm(gang.adapter(i + 1), faults[i], at[i], rng());
    }
    std::string output;
    const GangOutcome outcome = gang.run(SimGang::writeJob(image), GangSettings(), &output);
    const std::map<int, std::string> table = tableRows(output);

    ASSERT_EQ(outcome.rows.size(), 4u) << "run " << run;
    int ok = 0;
    std::map<int, int> failedCodes;
    for (const BoardRow& row : outcome.rows) {
      const int i = row.slot - 1;
      zelmsim::AdapterSim& sim = gang.adapter(row.slot);
      const std::vector<std::string> commands = sim.commands();
      const Fault fault = faults[i];
      const std::string label = "run " + std::to_string(run) + ", board " +
                                std::to_string(row.slot) + ", " + faultName(fault) + " after " +
                                std::to_string(at[i]) + " commands: " + resultText(row) + " " +
                                row.error;
      SCOPED_TRACE(label);
      // The struck command came: the board met its fault.
      const bool met =
          fault != Fault::None && (static_cast<int>(commands.size()) > at[i] || sim.hungUp());
      const bool fatal = fault == Fault::Garbage || fault == Fault::HangUp ||
                         fault == Fault::Mute || fault == Fault::LateOutOfBound;

      EXPECT_LE(row.seconds, kBoardBoundSeconds);
      ASSERT_EQ(table.count(row.slot), 1u) << output;
      EXPECT_THAT(table.at(row.slot), HasSubstr(" " + resultText(row) + " "));
      if (row.ok()) {
        ++ok;
        EXPECT_FALSE(met && fatal) << "succeeded though its adapter was lost or garbled";
        EXPECT_EQ(row.error, "");
        EXPECT_EQ(row.bytes, kImageSize);
        EXPECT_EQ(flashPrefix(sim, kImageSize), image) << "ok, but the flash differs";
        EXPECT_EQ(countOf(commands, "g"), kImageSize) << "ok without a whole verify";
        EXPECT_EQ(commands.back(), "r");
        ++outcomes[std::string(faultName(fault)) + ": ok"];
      } else {
        ++failedCodes[row.code];
        EXPECT_TRUE(met) << "failed with no fault to meet";
        EXPECT_TRUE(fault != Fault::LateInBound) << "a reply in its bound is no failure";
        EXPECT_EQ(row.code, kExitAdapter);
        EXPECT_THAT(row.error,
                    AnyOf(HasSubstr("No reply from adapter"), HasSubstr("Adapter hung up"),
                          HasSubstr("Garbled reply"), HasSubstr("Reply to"), HasSubstr("answered"),
                          HasSubstr("out of step")));
        EXPECT_THAT(table.at(row.slot), HasSubstr(row.error));
        ++outcomes[std::string(faultName(fault)) + ": failed"];
      }
    }
    const int expected = ok == 4                   ? kExitOk
                         : ok > 0                  ? 7
                         : failedCodes.size() == 1 ? failedCodes.begin()->first
                                                   : 7;
    EXPECT_EQ(outcome.exitCode, expected) << "run " << run;
    if (HasFailure()) break;
  }
  for (const auto& [what, count] : outcomes) RecordProperty(what, count);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(threadCount(), threads);
}

}  // namespace
