// SPDX-License-Identifier: GPL-3.0-or-later
// The whole road of one zelmprog run against a simulated adapter: one port
// opening, counts the chip cannot hold, a chip that goes away after
// detection, what is still sent after an adapter fails, stops during a step
// that cannot be cut short, and what a run says when only its last step failed.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using zelmsim::ChipKind;

namespace {

// Detection: "p", two signature words, then the lock bits ("p", the word, "r").
constexpr std::size_t kDetection = 6;
// The write's start: the erase ("p", "e", "r"), then "p" and "w".
constexpr std::size_t kWriteStart = 5;

// Counts whole commands: "e" does not match a longer command that merely begins with e.
std::size_t countOf(const Commands& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". The text to look for must not be empty, since that would match at every position.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The size is cut to that of the chip, so asking for too much gives a shorter result, which then
// fails the comparison, instead of reading past the end.
Bytes flashPrefix(const zelmsim::AdapterSim& sim, std::size_t size) {
  const std::vector<uint8_t> flash = sim.flash();
  return Bytes(flash.begin(), flash.begin() + static_cast<long>(std::min(size, flash.size())));
}

// A recording shorter than expected gives an empty list, so the matcher reports a plain mismatch
// and no iterator is formed beyond the end.
Commands tail(const Commands& commands, std::size_t from) {
  return from <= commands.size()
             ? Commands(commands.begin() + static_cast<long>(from), commands.end())
             : Commands();
}

// ------------------------------------------------------------ one opening

struct OpeningCase {
  const char* name;
  std::vector<std::string> args;
};
// googletest finds this overload by the argument's type and prints the case's name with it, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

class OnePortOpening : public CliSim, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(OnePortOpening, PerRun) {
  const Bytes image = pattern(300);
  writeBytes(file("fw.bin"), image);
  // The chip holds the image so that verify and read have something to work on. For blank-check it
  // means a chip that is not blank.
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  std::vector<std::string> args = GetParam().args;
  args.push_back("--log");
  args.push_back(file("run.log"));
  const CliRun r = run(args);
  // The outcome is not the point here: blank-check finds a filled chip, so a verify error is
  // accepted beside success. Other exit codes would mean the run broke off, and its count of
  // openings would prove little.
  ASSERT_TRUE(r.exitCode == kExitOk || r.exitCode == kExitVerify) << describe(args, r);
  const std::string log = readFile(file("run.log"));
  EXPECT_EQ(occurrences(log, "Opening port "), 1u) << log;
  // The spelling and the two spaces are those of the log line and must match it exactly. Counting
  // both lines separates attempts from successes: a second opening that failed would show only in
  // the count above.
  EXPECT_EQ(occurrences(log, "Port Opend. fd:  "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Opening port /dev/" + sim.portName()));
}

// The write with a lock is the longest road here, with erase, programming, verify and lock in one
// run, and it too has to manage with one opening.
INSTANTIATE_TEST_SUITE_P(
    Commands, OnePortOpening,
    ::testing::Values(OpeningCase{"Info", {"info"}}, OpeningCase{"Erase", {"erase"}},
                      OpeningCase{"Lock", {"lock", "2"}},
                      OpeningCase{"WriteLock", {"write", "fw.bin", "--lock", "3"}},
                      OpeningCase{"Verify", {"verify", "fw.bin"}},
                      OpeningCase{"Read", {"read", "out.bin"}},
                      OpeningCase{"BlankCheck", {"blank-check"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ counts

struct CountCase {
  const char* name;
  ChipKind chip;
  unsigned long reported;  // the reply to "b": the bytes in use plus 6
  int exitCode;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ReadCount : public ::testing::TestWithParam<CountCase> {};

// Each case needs its own chip, so the test builds the folder and simulator itself and passes the
// port and working folder by hand.
TEST_P(ReadCount, AboveTheChipIsAnAdapterError) {
  const CountCase& c = GetParam();
  ScopedWorkDir dir;
  zelmsim::AdapterSim sim(c.chip);
  ASSERT_TRUE(sim.start());
  const std::size_t size = zelmsim::flashSizeOf(c.chip);
  const Bytes flash = pattern(size);
  sim.setFlash(std::vector<uint8_t>(flash.begin(), flash.end()));
  // Replaces the simulator's own answer to "b" with the chosen count. For the first case that is
  // "9000" and a CR, which stands for 8994 bytes in use, 802 more than the 8192 the AT89S52 holds.
  sim.queueReply('b', std::to_string(c.reported) + "\r");
  writeFile(dir.file("out.bin"), "old");

  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"read", "out.bin", "-P", sim.portName()};
  const CliRun r = runZelmprog(args, options);
  EXPECT_EQ(r.exitCode, c.exitCode) << describe(args, r);
  const unsigned long count = c.reported - 6;
  const Commands commands = sim.commands();
  // A count equal to the chip's size is still good and must yield the whole flash. The checks
  // after the return apply only to refused counts.
  if (c.exitCode == kExitOk) {
    EXPECT_EQ(readBytes(dir.file("out.bin")), Bytes(flash.begin(), flash.begin() + count));
    return;
  }
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: Dump stopped: the adapter counts " +
                               std::to_string(count) + " bytes in use, the chip holds " +
                               std::to_string(size)));
  EXPECT_EQ(countOf(commands, "g"), 0u) << "nothing read past the end of the chip";
  // Past the detection the adapter hears the session opened, the count asked for and the session
  // closed. The refusal thus comes after "b" but still sends the closing "r".
  EXPECT_THAT(tail(commands, kDetection), ElementsAre("p", "b", "r"));
  EXPECT_EQ(readFile(dir.file("out.bin")), "old");
}

// The pairs sit right at the limit: 8192 passes and 8193 fails on the AT89S52, 4096 passes and
// 4097 fails on the AT89S51. As 4097 would fit the larger chip, the limit has to follow the chip
// detected.
INSTANTIATE_TEST_SUITE_P(
    Counts, ReadCount,
    ::testing::Values(CountCase{"Wrapping52", ChipKind::AT89S52, 8994 + 6, kExitAdapter},
                      CountCase{"OneOver52", ChipKind::AT89S52, 8193 + 6, kExitAdapter},
                      CountCase{"Whole52", ChipKind::AT89S52, 8192 + 6, kExitOk},
                      CountCase{"OneOver51", ChipKind::AT89S51, 4097 + 6, kExitAdapter},
                      CountCase{"Whole51", ChipKind::AT89S51, 4096 + 6, kExitOk}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ chip gone after detection

struct PulledCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const PulledCase& c, std::ostream* os) { *os << c.name; }

class ChipPulledAfterDetection : public CliSim, public ::testing::WithParamInterface<PulledCase> {};

TEST_P(ChipPulledAfterDetection, IsAChipErrorInEveryPhase) {
  writeBytes(file("fw.bin"), pattern(200));
  // The six commands of the detection are answered as usual. The first one to meet an empty socket
  // is the "p" that opens the next step, which is why the same message is expected for every case.
  sim.removeChipAfter(static_cast<int>(kDetection));
  const std::vector<std::string>& args = GetParam().args;
  const CliRun r = run(args);
  EXPECT_EQ(r.exitCode, kExitChip) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr("no chip answered \"p\""));
  const Commands commands = sim.commands();
  // A run that ignored the failed "p" would go on to the erase. It has to stop before that and
  // still close with "r".
  EXPECT_EQ(countOf(commands, "e"), 0u);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "r");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ChipPulledAfterDetection,
    ::testing::Values(PulledCase{"Erase", {"erase"}}, PulledCase{"Write", {"write", "fw.bin"}},
                      PulledCase{"WriteNoVerify", {"write", "fw.bin", "--no-verify"}},
                      PulledCase{"Verify", {"verify", "fw.bin"}},
                      PulledCase{"Read", {"read", "out.bin"}},
                      PulledCase{"ReadAll", {"read", "out.bin", "--all"}},
                      PulledCase{"BlankCheck", {"blank-check"}}, PulledCase{"Lock", {"lock", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ release after a failure

enum class Fault { Mute, Garbage, HangUp };

// struck works as a zero-based index: that many commands get a proper answer, and the next one is
// hit. after lists what must follow the struck command, which is not part of the list itself.
struct ReleaseCase {
  const char* name;
  std::vector<std::string> args;
  Fault fault;
  std::size_t struck;  // commands answered before the fault
  Commands after;      // what the adapter hears after the struck command
  const char* error;   // in the one error line
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseAfterAdapterError : public CliSim,
                                 public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseAfterAdapterError, SendsTheClosingCommandsOnce) {
  const ReleaseCase& c = GetParam();
  const Bytes image = pattern(400);
  writeBytes(file("fw.bin"), image);
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  const int struck = static_cast<int>(c.struck);
  // The case names a single fault, so just one of these three calls is made. It has to be in place
  // before the run starts, because the count includes the detection.
  if (c.fault == Fault::Mute) sim.muteAfter(struck);
  if (c.fault == Fault::Garbage) sim.garbageAfter(struck);
  if (c.fault == Fault::HangUp) sim.hangUpAfter(struck);

  std::vector<std::string> args = c.args;
  args.push_back("--log");
  args.push_back(file("run.log"));
  const CliRun r = run(args);
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe(args, r);
  EXPECT_FALSE(r.timedOut);
  // The release is the engine's own decision, not only what the adapter heard.
  EXPECT_EQ(occurrences(readFile(file("run.log")), "Releasing the adapter after the failure"),
            c.after.empty() ? 0u : 1u);
  EXPECT_THAT(r.err, HasSubstr(c.error));
  // The closing commands may go unanswered too once the adapter is mute. That must not add a
  // second error line that hides the first cause.
  EXPECT_EQ(occurrences(r.err, "zelmprog: error: "), 1u) << r.err;
  const Commands commands = sim.commands();
  // Without this check the hang-up case could pass for nothing: a run that ended too early would
  // give an empty tail, which is just what that case expects.
  ASSERT_GT(commands.size(), c.struck) << "the struck command was not sent";
  EXPECT_THAT(tail(commands, c.struck + 1), ElementsAreArray(c.after));
}

// The counts lead to the addresses in the messages. In the write, 6 + 5 commands come before the
// first data byte and 50 bytes are answered, so the next one is at 50 = 0x0032. In the verify, two
// commands and 30 bytes give 0x001E; in the read, two commands and 10 bytes give 0x000A. After all
// 400 bytes the struck command is the closing "w", so only "r" is left to send.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReleaseAfterAdapterError,
    ::testing::Values(
        ReleaseCase{"MutedInMidWrite",
                    {"write", "fw.bin"},
                    Fault::Mute,
                    kDetection + kWriteStart + 50,
                    {"w", "r"},
                    "Programming stopped at 0x0032: No reply from adapter to \"d"},
        ReleaseCase{"GarbageInMidWrite",
                    {"write", "fw.bin"},
                    Fault::Garbage,
                    kDetection + kWriteStart + 50,
                    {"w", "r"},
                    "Programming stopped at 0x0032: Garbled reply"},
        ReleaseCase{"MutedAtTheClosingW",
                    {"write", "fw.bin"},
                    Fault::Mute,
                    kDetection + kWriteStart + 400,
                    {"r"},
                    "Programming stopped at the end: No reply from adapter to \"w\""},
        ReleaseCase{"MutedAtTheErase",
                    {"write", "fw.bin"},
                    Fault::Mute,
                    kDetection + 1,
                    {"r"},
                    "Programming stopped at the chip erase: No reply from adapter to \"e\""},
        ReleaseCase{"MutedEraseCommand",
                    {"erase"},
                    Fault::Mute,
                    kDetection + 1,
                    {"r"},
                    "No reply from adapter to \"e\""},
        ReleaseCase{"MutedInMidVerify",
                    {"verify", "fw.bin"},
                    Fault::Mute,
                    kDetection + 2 + 30,
                    {"r"},
                    "Verify stopped at 0x001E: No reply from adapter to \"g\""},
        ReleaseCase{"GarbageInMidRead",
                    {"read", "out.bin"},
                    Fault::Garbage,
                    kDetection + 2 + 10,
                    {"r"},
                    "Dump stopped at 0x000A: Garbled reply"},
        ReleaseCase{
            "MutedAtDetection", {"info"}, Fault::Mute, 0, {"r"}, "No reply from adapter to \"p\""},
        ReleaseCase{"GarbageAtTheLockWord",
                    {"lock", "3"},
                    Fault::Garbage,
                    kDetection + 1,
                    {"r"},
                    "Garbled reply from adapter to \"c2900492288c\""},
        // An adapter that hung up hears nothing more: there is nobody to hear it.
        ReleaseCase{"HangUpInMidWrite",
                    {"write", "fw.bin"},
                    Fault::HangUp,
                    kDetection + kWriteStart + 50,
                    {},
                    "Programming stopped at 0x0032: Adapter hung up"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ stops during a step

// A stop that comes while the adapter erases (or locks) cannot cut the step
// short; the run still ends as stopped, after the step and its "r".
struct StopCase {
  const char* name;
  std::vector<std::string> args;
  std::size_t slowCommand;  // commands before the one whose reply is late
  const char* state;        // what the stop left behind
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringAStep : public CliSim, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringAStep, EndsWith130AfterTheStep) {
  const StopCase& c = GetParam();
  writeBytes(file("fw.bin"), pattern(100));
  sim.setFlash(std::vector<uint8_t>(50, 0x12));
  // The detection takes indexes 0 to 5 and the step's "p" is 6, so index 7 is the erase or the
  // lock word. Its late reply opens the gap in which the stop has to land.
  sim.lateReplyAfter(static_cast<int>(c.slowCommand), 700);
  std::vector<std::string> args = c.args;
  args.push_back("-P");
  args.push_back(sim.portName());
  CliOptions options;
  options.cwd = dir.path();
  CliProcess process;
  ASSERT_TRUE(process.start(args, options));
  // Waiting for one command more than slowCommand makes sure the step itself has been sent. An
  // earlier signal could stop the run before the step began, and the state in the message would be
  // another one.
  ASSERT_TRUE(sim.waitForCommands(c.slowCommand + 1, 60000));
  process.signal(SIGINT);
  const CliRun r = process.wait();
  EXPECT_EQ(r.exitCode, kExitStopped) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr(std::string("Stopped: ") + c.state));
  // The step did finish, yet the run must not also report it as a success: the stop is the only
  // outcome to tell.
  EXPECT_THAT(r.err, Not(HasSubstr("Erased the")));
  const Commands commands = sim.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "r");
  // "d" carries a data byte. For the write this shows that programming did not begin once the
  // erase was over; the other two cases have no data to send.
  EXPECT_EQ(countOf(commands, "d"), 0u);
}

// All three are stopped at the same command, but the write's message differs: its erase is done
// and its image is not, so it can only warn of a partial image.
INSTANTIATE_TEST_SUITE_P(
    Steps, StopDuringAStep,
    ::testing::Values(StopCase{"Erase", {"erase"}, kDetection + 1, "the chip is erased"},
                      StopCase{"Lock", {"lock", "3"}, kDetection + 1, "lock mode 3 is set"},
                      StopCase{"EraseOfAWrite",
                               {"write", "fw.bin"},
                               kDetection + 1,
                               "the chip may hold a partial image"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the lock after a good verify

struct LockCase {
  const char* name;
  bool chipTakenOut;   // else the adapter falls mute
  std::size_t struck;  // after the write and the verify: 0 is the lock's "p"
  int exitCode;
  const char* error;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockAfterAGoodVerify : public CliSim, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockAfterAGoodVerify, FailsSayingTheImageIsWrittenAndVerified) {
  const LockCase& c = GetParam();
  constexpr std::size_t kSize = 100;
  const Bytes image = pattern(kSize);
  writeBytes(file("fw.bin"), image);
  // The write (with its closing "w" and "r"), then the verify ("p", "w", the
  // "g"s, "r"); then the lock: "p", the lock word, "r", and the read-back.
  const std::size_t lockStart = kDetection + kWriteStart + kSize + 2 + kSize + 3;
  // With 100 bytes lockStart is 6 + 5 + 100 + 2 + 100 + 3 = 216. Those commands are answered
  // normally, so struck 0 hits the "p" of the lock and struck 1 the lock word after it. A change
  // in the commands of the write or verify shifts this sum, and the fault would then strike in the
  // wrong phase.
  if (c.chipTakenOut)
    sim.removeChipAfter(static_cast<int>(lockStart + c.struck));
  else
    sim.muteAfter(static_cast<int>(lockStart + c.struck));

  const std::vector<std::string> args = {"write", "fw.bin", "--lock", "3"};
  const CliRun r = run(args);
  EXPECT_EQ(r.exitCode, c.exitCode) << describe(args, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: The image is written and verified; only the lock "
                               "failed: " +
                               std::string(c.error)));
  // The claim in the message is checked against the chip: the image is still there. One "g" per
  // byte shows that the verify ran once and was not repeated after the lock failed.
  EXPECT_EQ(flashPrefix(sim, kSize), image);
  EXPECT_EQ(countOf(sim.commands(), "g"), kSize);
}

// The last case ends with a verify error, not a chip error. The adapter is still there when the
// chip goes after the "p", so the loss shows only when the lock mode is read back and does not
// match.
INSTANTIATE_TEST_SUITE_P(Failures, LockAfterAGoodVerify,
                         ::testing::Values(LockCase{"AdapterMutedAtTheLockWord", false, 1,
                                                    kExitAdapter,
                                                    "No reply from adapter to \"c2900492288c\""},
                                           LockCase{"ChipTakenOutBeforeTheLock", true, 0, kExitChip,
                                                    "no chip answered \"p\""},
                                           LockCase{"ChipTakenOutAtTheLockWord", true, 1,
                                                    kExitVerify, "Lock mode read back is"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ write --no-verify

class WriteWithoutVerify : public CliSim {};

// The 6 + 5 + 300 = 311 commands up to the last data byte are skipped. What remains is the end of
// the write, "w" and "r", and then a new session of only "p" and "r", which asks whether the chip
// still answers.
TEST_F(WriteWithoutVerify, EndsWithAPresenceCheck) {
  const Bytes image = pattern(300);
  writeBytes(file("fw.bin"), image);
  const CliRun r = run({"write", "fw.bin", "--no-verify"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write", "--no-verify"}, r);
  EXPECT_THAT(r.err, HasSubstr("Wrote 300 bytes to the AT89S52, not verified"));
  const Commands commands = sim.commands();
  EXPECT_THAT(tail(commands, kDetection + kWriteStart + image.size()),
              ElementsAre("w", "r", "p", "r"));
  // No byte was read back by the run, so the test compares the flash itself to show that the write
  // worked.
  EXPECT_EQ(countOf(commands, "g"), 0u);
  EXPECT_EQ(flashPrefix(sim, image.size()), image);
}

TEST_F(WriteWithoutVerify, ChipTakenOutDuringProgrammingIsAChipError) {
  writeBytes(file("fw.bin"), pattern(512));
  // The chip goes after 100 of the 512 data bytes. Programming does not notice: the commands still
  // run on to the closing "w" at index 6 + 5 + 512 = 523. Only the "p" of the presence check
  // brings the loss to light.
  sim.removeChipAfter(static_cast<int>(kDetection + kWriteStart + 100));
  const CliRun r = run({"write", "fw.bin", "--no-verify"});
  EXPECT_EQ(r.exitCode, kExitChip) << describe({"write", "--no-verify"}, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: error: Presence check after programming: no chip "
                               "answered \"p\""));
  EXPECT_THAT(r.err, Not(HasSubstr("Wrote 512 bytes")));
  // These are the same four commands as after a good write. The two runs differ only in how the
  // last "p" is answered, so dropping that check would let this run pass as a success.
  EXPECT_THAT(tail(sim.commands(), kDetection + kWriteStart + 512),
              ElementsAre("w", "r", "p", "r"));
}

}  // namespace
