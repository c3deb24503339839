// SPDX-License-Identifier: GPL-3.0-or-later
// Programming, verifying and dumping against the simulated adapter on a pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingView.h"
#include "SimLink.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "ZelmProgrammer.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;
using Commands = std::vector<std::string>;

namespace {

// The log line of a reset, compared whole, so its trailing space matters. A programming run logs
// it twice, because it sends "r" after the erase and again at the end.
const char* const kResetLine = "Closing Parallel Port and making RESET LOW ";

// The report-area echo: "%02X " groups, ten to a row, each row ended by a line break.
std::string rows(const Bytes& bytes) {
  std::string text;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // Two hex digits, a space and the terminator fill the four chars exactly; a uint8_t never
    // needs a third digit.
    char group[4];
    std::snprintf(group, sizeof group, "%02X ", bytes[k]);
    text += group;
    // The second condition closes a short last row. With 25 bytes the breaks follow k = 9, 19 and
    // 24; with 20 bytes both conditions hold at k = 19, which still gives a single break. No bytes
    // give an empty string.
    if (k % 10 == 9 || k + 1 == bytes.size()) text += "\n";
  }
  return text;
}

Commands repeat(const std::string& command, std::size_t times) { return Commands(times, command); }

Commands concat(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The expected wire form of data bytes: the value in decimal between two "d", so 0x1F becomes
// "d31d". The count must not exceed the size of bytes, as the index is not checked.
Commands dataCommands(const Bytes& bytes, std::size_t count) {
  Commands out;
  for (std::size_t k = 0; k < count; ++k) out.push_back("d" + std::to_string(bytes[k]) + "d");
  return out;
}

// The full command list of a programming run that got as far as `sent` bytes. A canceled run has
// the same lead and the same closing "w", "r" with fewer data commands between them.
Commands programWire(const Bytes& image, std::size_t sent) {
  return concat({{"p", "e", "r", "p", "w"}, dataCommands(image, sent), {"w", "r"}});
}

// Erased flash reads 0xFF, so everything past the bytes sent keeps that value. `sent` must fit
// both the image and flashSize, or the copy runs out of range.
Bytes flashAfterProgramming(const Bytes& image, std::size_t sent, std::size_t flashSize) {
  Bytes flash(flashSize, 0xFF);
  std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(sent), flash.begin());
  return flash;
}

// Counts lines, not occurrences: a line that holds the text twice still counts once.
int countContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// Records, with each gauge value and report append, how many commands the
// adapter had taken by then: that pins every update to the byte it belongs to.
class WireStampView : public RecordingView {
 public:
  explicit WireStampView(const zelmsim::AdapterSim& sim) : sim(sim) {}
  void setProgressValue(int value) override {
    // The stamp is taken before the base class records the call, so the command count is the one
    // at the moment the engine made the update.
    stamp("value " + std::to_string(value));
    RecordingView::setProgressValue(value);
  }
  void appendRepport(const wxString& text) override {
    stamp("append " + std::string(text.utf8_str()));
    RecordingView::appendRepport(text);
  }
  // Returns a copy made under the lock, so the caller can walk the list without holding the mutex.
  std::vector<std::string> stamps() const {
    std::lock_guard<std::mutex> lock(stampMutex);
    return events;
  }

 private:
  void stamp(const std::string& what) {
    // The count is read before the mutex is taken, so the lock covers nothing but the event list
    // and is not held during the call into the simulator.
    const std::size_t taken = sim.commands().size();
    std::lock_guard<std::mutex> lock(stampMutex);
    events.push_back(what + " @" + std::to_string(taken));
  }
  // Only a reference is held, so the simulator has to outlive the view.
  const zelmsim::AdapterSim& sim;
  mutable std::mutex stampMutex;
  std::vector<std::string> events;
};

class FlashJobTest : public ::testing::Test {
 protected:
  // The link is already open here, as it is a member of the fixture. The log mark is taken last so
  // that jobLog() starts with the first line of the job itself. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_TRUE(link.ready());
    link.engine.setRepportWindow(&view);
    link.engine.setJobEnable(true);
    logMark = logMessages().size();
  }
  // Runs even after a fatal assertion, so a stop flag that a test cleared does not stay cleared.
  void TearDown() override { link.engine.setJobEnable(true); }

  ZelmProgrammer& engine() { return link.engine; }
  zelmsim::AdapterSim& sim() { return link.sim; }
  std::string file(const std::string& name) const { return link.dir.file(name); }
  std::string image(const std::string& name, const Bytes& bytes) const {
    writeBytes(file(name), bytes);
    return file(name);
  }
  // Clears mayRun from another thread once the adapter has taken `commands` commands.
  std::thread stopAfter(std::size_t commands) {
    // The count is captured by value because the thread outlives this call, and `this` is used
    // inside it, so the test has to join the thread before it ends. If the wait fails, the flag is
    // left alone and the job runs on.
    return std::thread([this, commands] {
      if (sim().waitForCommands(commands, 10000)) engine().setJobEnable(false);
    });
  }
  // Anything the engine would still send has reached the adapter by then.
  void settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  // The log lines of the job, without those of opening the port.
  std::vector<std::string> jobLog() const {
    // The offset into this copy is valid only as long as the log grows and is not cleared after
    // SetUp.
    const std::vector<std::string> all = logMessages();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logMark), all.end());
  }

  // Declared before the view, which is built from link.sim. Members are destroyed in reverse
  // order, so the view's reference never outlives the simulator.
  SimLink link;
  WireStampView view{link.sim};
  std::size_t logMark = 0;
};

// ---------------------------------------------------------------- programming

using FlashProgram = FlashJobTest;

TEST_F(FlashProgram, EmptyImageErasesAndWritesNothing) {
  sim().setFlash(pattern(64));
  const std::string path = image("empty.bin", {});

  EXPECT_EQ(engine().programFile(path, &view), "OK");

  EXPECT_EQ(sim().commands(), programWire({}, 0));
  EXPECT_EQ(sim().flash(), Bytes(8192, 0xFF));
  EXPECT_EQ(view.repport(), "");
  // The gauge range is the image size minus one: 25 bytes give 24, and an empty image gives -1.
  EXPECT_THAT(view.ranges(), ElementsAre(-1));
  EXPECT_THAT(view.values(), ElementsAre(0));
}

TEST_F(FlashProgram, TwentyFiveBytesEchoInRowsOfTenAsEachTenthByteGoesOut) {
  const Bytes bytes = pattern(25);
  const std::string path = image("prog.bin", bytes);

  EXPECT_EQ(engine().programFile(path, &view), "OK");

  EXPECT_EQ(sim().commands(), programWire(bytes, 25));
  EXPECT_EQ(sim().flash(), flashAfterProgramming(bytes, 25, 8192));
  // The row slices feed the stamps below. A row is appended once the first byte of the next one is
  // out: byte 10 is command 16, hence row1 and gauge 10 at @16. The short last row and the gauge's
  // return to 0 come at @30, which is 5 + 25 commands, so before the closing "w" and "r".
  const Bytes row1(bytes.begin(), bytes.begin() + 10), row2(bytes.begin() + 10, bytes.begin() + 20),
      row3(bytes.begin() + 20, bytes.end());
  // "p e r p w" come first, so byte k goes out as command 6 + k.
  EXPECT_THAT(view.stamps(),
              ElementsAre("value 0 @6", "append " + rows(row1) + " @16", "value 10 @16",
                          "append " + rows(row2) + " @26", "value 20 @26",
                          "append " + rows(row3) + " @30", "value 0 @30"));
  EXPECT_EQ(view.repport(), rows(bytes));
  EXPECT_THAT(view.ranges(), ElementsAre(24));
  // The range is set first and the report cleared second, both before the first byte is echoed.
  EXPECT_EQ(view.calls().front().kind, RecordingView::Call::Range);
  EXPECT_EQ(view.calls()[1].kind, RecordingView::Call::Clear);

  const std::vector<std::string> log = jobLog();
  EXPECT_THAT(log, ElementsAre("********** programFile ****************", kResetLine, "Chip Erased",
                               "Going to program", "P: 1 ", kResetLine));
}

TEST_F(FlashProgram, FullRowsEndTheEchoWithoutAnExtraBreak) {
  const Bytes bytes = pattern(20);
  EXPECT_EQ(engine().programFile(image("twenty.bin", bytes), &view), "OK");
  EXPECT_EQ(view.repport(), rows(bytes));
  // The space before the break is the point of this check: a doubled break would end in "\n\n" and
  // not match.
  EXPECT_THAT(view.repport(), EndsWith(" \n"));
  // Twenty bytes make two appends; a third, empty one at the end of the image would leave the text
  // the same but fail here.
  EXPECT_THAT(view.appends(), ::testing::SizeIs(2));
}

TEST_F(FlashProgram, MissingImageLeavesTheChipUntouched) {
  // A full-size image of the chip, so that the comparison below also notices a change beyond the
  // 30 pattern bytes.
  const Bytes before = flashAfterProgramming(pattern(30), 30, 8192);
  sim().setFlash(before);
  const std::string path = file("nowhere.bin");

  EXPECT_EQ(engine().programFile(path, &view), "File not found");

  // Checking that nothing was sent needs a pause first, or a late command could arrive after the
  // check and go unnoticed.
  settle();
  EXPECT_TRUE(sim().commands().empty());
  EXPECT_EQ(sim().flash(), before);
  EXPECT_THAT(jobLog(),
              ElementsAre("********** programFile ****************", "File not found: " + path));
}

// A read error must not pass for an empty image: that would erase the chip.
TEST_F(FlashProgram, UnreadableImageLeavesTheChipUntouched) {
  const Bytes before = flashAfterProgramming(pattern(30), 30, 8192);
  sim().setFlash(before);
  const std::string path = file("folder.bin");
  // A directory exists under the path but cannot be read as a file, which separates this case from
  // a missing image.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);

  const wxString result = engine().programFile(path, &view);

  EXPECT_THAT(std::string(result.utf8_str()),
              StartsWith("Could not read " + path + ": it is a directory"));
  settle();
  EXPECT_TRUE(sim().commands().empty());
  EXPECT_EQ(sim().flash(), before);
  // Verifying the same path gives the same text, so both jobs report an unreadable image alike.
  EXPECT_EQ(engine().verifyFlash(path, &view), result);
}

struct LimitCase {
  // Zero means that no chip size is set: 40 bytes are then programmed, while 70000 are still
  // refused because of the 65536 ceiling.
  unsigned limit;
  std::size_t size;
  const char* refusal;  // nullptr: programmed
};

class FlashLimit : public FlashJobTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FlashLimit, ImageLargerThanTheChipIsRefusedBeforeTheErase) {
  const LimitCase c = GetParam();
  const Bytes before = flashAfterProgramming(pattern(16, 9), 16, 8192);
  sim().setFlash(before);
  const Bytes bytes = pattern(c.size);
  engine().setFlashLimit(c.limit);

  const wxString result = engine().programFile(image("big.bin", bytes), &view);

  settle();
  // Both outcomes share one test body: a refusal must leave wire and flash untouched and be logged
  // exactly once, while an accepted image must produce the whole programming sequence.
  if (c.refusal) {
    EXPECT_EQ(result, c.refusal);
    EXPECT_TRUE(sim().commands().empty());
    EXPECT_EQ(sim().flash(), before);
    EXPECT_EQ(countContaining(jobLog(), c.refusal), 1);
  } else {
    EXPECT_EQ(result, "OK");
    EXPECT_EQ(sim().commands(), programWire(bytes, c.size));
  }
}

// The pair around 25 pins the boundary: 25 bytes on a chip of 25 are programmed, 26 are refused.
// The last case has no limit set and meets the general maximum instead.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FlashLimit,
    ::testing::Values(LimitCase{0, 40, nullptr}, LimitCase{25, 25, nullptr},
                      LimitCase{25, 26, "Image too large: 26 bytes, the chip holds 25"},
                      LimitCase{8192, 9000, "Image too large: 9000 bytes, the chip holds 8192"},
                      LimitCase{0, 70000,
                                "Image too large: 70000 bytes, an 8051 holds at most 65536"}));

// ---------------------------------------------------------------- verify

using VerifyFlash = FlashJobTest;

TEST_F(VerifyFlash, EqualImageIsOkAndResetsTheAdapter) {
  const Bytes bytes = pattern(25);
  sim().setFlash(bytes);

  EXPECT_EQ(engine().verifyFlash(image("same.bin", bytes), &view), "Verify OK");

  // One "g" is sent for each image byte, and the reset is command 28. The gauge is back at 0 by
  // command 27, so it falls after the last read and before the reset.
  EXPECT_EQ(sim().commands(), concat({{"p", "w"}, repeat("g", 25), {"r"}}));
  // The gauge moves before the "g" of every tenth byte; "p w" come first.
  EXPECT_THAT(view.stamps(),
              ElementsAre("value 0 @2", "value 10 @12", "value 20 @22", "value 0 @27"));
  EXPECT_THAT(view.ranges(), ElementsAre(24));
  EXPECT_EQ(view.repport(), "");
  EXPECT_THAT(jobLog(), ElementsAre("Verify OK", kResetLine));
}

TEST_F(VerifyFlash, EmptyImageIsOk) {
  EXPECT_EQ(engine().verifyFlash(image("empty.bin", {}), &view), "Verify OK");
  // With no bytes to compare there is no "g", but the reset still follows.
  EXPECT_EQ(sim().commands(), Commands({"p", "w", "r"}));
}

TEST_F(VerifyFlash, StopsAtTheFirstDifference) {
  Bytes bytes = pattern(40);
  Bytes flash = bytes;
  // Offset 0x1f is 31, so the difference shows up on the 32nd "g". That is where the count of 32
  // in the expected wire comes from.
  bytes[0x1f] = 0x02;
  flash[0x1f] = 0xFF;
  flash[0x22] = 0x00;  // a second difference, never reached
  sim().setFlash(flash);

  const wxString result = engine().verifyFlash(image("differs.bin", bytes), &view);

  EXPECT_EQ(result, "Verify error location 1f  file: 02    flash: ff");
  // The wire must end with the 32nd "g": a verify that finds a difference sends no reset, so a
  // trailing "r" has to be given time to show up.
  settle();
  EXPECT_EQ(sim().commands(), concat({{"p", "w"}, repeat("g", 32)}));
  // The gauge stays at 30 after a difference; it returns to 0 when the verify succeeds, is
  // canceled or loses the link.
  EXPECT_THAT(view.values(), ElementsAre(0, 10, 20, 30));
  EXPECT_THAT(jobLog(), ElementsAre("Verify error location 1f  file: 02    flash: ff"));
}

// A reply above 255 is no flash byte: the adapter is out of step, which is
// not a difference in the chip (and must not pass for its low eight bits).
TEST_F(VerifyFlash, ReplyAboveAByteStopsTheVerify) {
  // The second byte is 0x2C, the low eight bits of the 300 queued below. If the reply were cut
  // down to a byte it would match the image, and the verify would wrongly go on.
  const Bytes bytes = {0x11, 0x2C, 0x33};
  sim().setFlash(bytes);
  sim().queueReply('g', "17\r");
  sim().queueReply('g', "300\r");  // 300 = 0x12C

  EXPECT_EQ(engine().verifyFlash(image("odd.bin", bytes), &view),
            "Verify stopped at 0x0001: the adapter answered 300 to \"g\", which is not a byte");
  settle();
  EXPECT_EQ(sim().commands(), Commands({"p", "w", "g", "g"}));
}

TEST_F(VerifyFlash, MissingImage) {
  EXPECT_EQ(engine().verifyFlash(file("nowhere.bin"), &view), "File not found");
  settle();
  // The "p" goes out before the image is opened, so a missing file still leaves one command on the
  // wire, with neither "w" nor "r" after it.
  EXPECT_EQ(sim().commands(), Commands({"p"}));
  EXPECT_THAT(jobLog(), ElementsAre("File not found: " + file("nowhere.bin")));
}

// ---------------------------------------------------------------- dump

using DumpFlash = FlashJobTest;

TEST_F(DumpFlash, TwentyFiveBytesGoToTheFileAndTheReport) {
  const Bytes bytes = pattern(25);
  sim().setFlash(bytes);
  const std::string path = file("dump.bin");

  EXPECT_EQ(engine().dumpFlash(path, &view), "OK");

  EXPECT_EQ(readBytes(path), bytes);
  EXPECT_EQ(sim().commands(), concat({{"p", "b"}, repeat("g", 25), {"r"}}));

  // The elapsed seconds vary from run to run, so the summary is matched by pattern instead of as
  // fixed text.
  const std::regex summary("25 bytes  Dumped\\. Time elapsed: [0-9]+ sec\\. ");
  const std::string report = view.repport();
  // The rows already end in a break. The extra one belongs to the summary append, which starts
  // with "\n" and so leaves a blank line between the two.
  const std::string head = "Counting program size : 25 bytes.\n" + rows(bytes) + "\n";
  ASSERT_THAT(report, StartsWith(head));
  EXPECT_TRUE(std::regex_match(report.substr(head.size()), summary)) << report;

  const Bytes row1(bytes.begin(), bytes.begin() + 10), row2(bytes.begin() + 10, bytes.begin() + 20),
      row3(bytes.begin() + 20, bytes.end());
  const std::vector<std::string> stamps = view.stamps();
  // Nine stamps are fixed and compared below; the tenth is the summary, whose time varies. The
  // size is asserted first because the slice and stamps[9] would otherwise run past the end.
  ASSERT_EQ(stamps.size(), 10u);
  // "p b" come first, so byte k is read by command 3 + k; the reset is command 28.
  EXPECT_THAT(
      std::vector<std::string>(stamps.begin(), stamps.begin() + 9),
      ElementsAre("append Counting program size :  @1", "append 25 bytes.\n @2", "value 0 @3",
                  "append " + rows(row1) + " @13", "value 10 @13", "append " + rows(row2) + " @23",
                  "value 20 @23", "value 25 @28", "append " + rows(row3) + " @28"));
  EXPECT_THAT(stamps[9], StartsWith("append \n25 bytes  Dumped"));
  EXPECT_THAT(view.ranges(), ElementsAre(24));

  const std::vector<std::string> log = jobLog();
  // The summary is logged without the leading break that it has in the report, which is why log[2]
  // matches the pattern whole.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "File opened for write: " + path);
  EXPECT_EQ(log[1], kResetLine);
  EXPECT_TRUE(std::regex_match(log[2], summary)) << log[2];
}

TEST_F(DumpFlash, CountOfSixOrLessReadsNothing) {
  // The byte count is the reply to "b" less 6, so these replies give 0, -3 and -6. None of them
  // may start the read loop.
  for (const char* reply : {"6\r", "3\r", "0\r"}) {
    SCOPED_TRACE(reply);
    // View and simulator keep recording across the rounds, so both are emptied for each reply.
    view.reset();
    sim().clearRecording();
    sim().queueReply('b', reply);
    const std::string path = file("empty.bin");
    writeBytes(path, pattern(5));  // truncated by the dump

    EXPECT_EQ(engine().dumpFlash(path, &view), "OK");

    // std::stoi stops at the "\r". The report shows the raw difference, such as "-3 bytes.", while
    // the summary says 0 bytes dumped.
    const int count = std::stoi(reply) - 6;
    EXPECT_TRUE(fileExists(path));
    EXPECT_TRUE(readBytes(path).empty());
    EXPECT_EQ(sim().commands(), Commands({"p", "b", "r"}));
    EXPECT_THAT(view.repport(), StartsWith("Counting program size : " + std::to_string(count) +
                                           " bytes.\n\n0 bytes  Dumped"));
  }
}

TEST_F(DumpFlash, UnwritablePathWritesNothingAndReleasesTheAdapter) {
  const std::string path = file("no/such/dir/dump.bin");

  const wxString result = engine().dumpFlash(path, &view);

  // Nothing goes to the adapter for a dump that has nowhere to go.
  EXPECT_EQ(std::string(result.utf8_str()),
            "File could not be created " + path + ": No such file or directory");
  EXPECT_FALSE(fileExists(path));
  settle();
  EXPECT_TRUE(sim().commands().empty());
  // The path is tried before the view is touched as well: no gauge range is set and the previous
  // report is not cleared.
  EXPECT_TRUE(view.calls().empty());
  EXPECT_THAT(jobLog(), ElementsAre(std::string(result.utf8_str())));
}

TEST_F(DumpFlash, ReplyAboveAByteStopsTheDumpInsteadOfWritingItsLowBits) {
  sim().setFlash(pattern(10));
  // The first three replies are plain bytes, so the bad one belongs to offset 3, which the message
  // gives as 0x0003.
  for (const char* reply : {"255\r", "0\r", "17\r", "300\r"}) sim().queueReply('g', reply);
  const std::string path = file("dump.bin");

  const wxString result = engine().dumpFlash(path, &view);

  EXPECT_THAT(std::string(result.utf8_str()), HasSubstr("0x0003"));
  EXPECT_THAT(std::string(result.utf8_str()), HasSubstr("300"));
  // A failed dump creates no file.
  EXPECT_FALSE(fileExists(path));
  EXPECT_THAT(std::string(result.utf8_str()), HasSubstr("left as it was"));
  settle();
  // Unlike a verify that stops on such a reply, a stopped dump still sends "r" after the fourth
  // "g".
  EXPECT_EQ(sim().commands(), Commands({"p", "b", "g", "g", "g", "g", "r"}));
  // The three bytes read before the failure are still echoed, as a short row with its own break.
  EXPECT_EQ(view.repport(), "Counting program size : 10 bytes.\nFF 00 11 \n");
  EXPECT_EQ(view.values().back(), 0);
}

// A device is no file to dump into: refused before anything is sent.
TEST_F(DumpFlash, TargetThatIsNotARegularFileIsRefused) {
  // The device exists on Linux but not on every platform, so the test is skipped where it is
  // missing.
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  sim().setFlash(pattern(10));
  const wxString result = engine().dumpFlash("/dev/full", &view);
  EXPECT_EQ(std::string(result.utf8_str()),
            "File could not be created /dev/full: it is a character device, not a regular file");
  settle();
  EXPECT_TRUE(sim().commands().empty());
}

// ---------------------------------------------------------------- paths

using FlashPaths = FlashJobTest;

TEST_F(FlashPaths, LongerThanAHundredBytesAndNotAscii) {
  // The directory name is 120 + 1 + 2 = 123 bytes long, since the last character takes two bytes
  // in UTF-8. That is past a hundred but within the usual 255-byte limit for one name.
  const std::string dir = file(std::string(120, 'd') + "-\xC3\xBC");  // "-ü" in UTF-8
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string dumped = dir + "/" + std::string(60, 'f') + ".bin";
  const Bytes bytes = pattern(12);
  sim().setFlash(bytes);

  // The conversion names UTF-8 explicitly, so the path does not depend on the locale the tests run
  // in.
  const wxString path = wxString::FromUTF8(dumped);
  // The order matters: the dump creates the file that the verify and the programming then read
  // through the same path.
  EXPECT_EQ(engine().dumpFlash(path, &view), "OK");
  EXPECT_EQ(readBytes(dumped), bytes);
  EXPECT_EQ(engine().verifyFlash(path, &view), "Verify OK");
  EXPECT_EQ(engine().programFile(path, &view), "OK");
  EXPECT_EQ(sim().flash(), flashAfterProgramming(bytes, 12, 8192));
}

// ---------------------------------------------------------------- cancel

enum class Job { Program, Verify, Dump };

struct CancelCase {
  Job job;
  const char* name;
};

class CancelFlag : public FlashJobTest, public ::testing::WithParamInterface<CancelCase> {
 protected:
  // Runs one of the three jobs on the same path. For a dump the path is the target, so an image
  // already written there gets replaced.
  wxString run(Job job, const std::string& path) {
    switch (job) {
      case Job::Program:
        return engine().programFile(path, &view);
      case Job::Verify:
        return engine().verifyFlash(path, &view);
      case Job::Dump:
        return engine().dumpFlash(path, &view);
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a job is added but not handled here.
    return {};
  }
  // Where the job's byte loop starts: the commands sent before its first byte.
  static Commands lead(Job job) {
    switch (job) {
      case Job::Program:
        return {"p", "e", "r", "p", "w"};
      case Job::Verify:
        return {"p", "w"};
      case Job::Dump:
        return {"p", "b"};
    }
    return {};
  }
  // What a canceled job sends after its byte loop. A canceled verify sends nothing, whereas a
  // completed one ends with "r", so this is not the tail of a full run.
  static Commands tail(Job job) {
    switch (job) {
      case Job::Program:
        return {"w", "r"};
      case Job::Verify:
        return {};
      case Job::Dump:
        return {"r"};
    }
    return {};
  }
  static const char* done(Job job) { return job == Job::Verify ? "Verify OK" : "OK"; }
};

TEST_P(CancelFlag, StopPressedBeforeTheJobStopsItBeforeTheFirstByte) {
  const Job job = GetParam().job;
  const Bytes bytes = pattern(30);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  // The flag is cleared before the job is called, so the job has to honor a stop it finds already
  // set instead of arming the flag at its start.
  engine().setJobEnable(false);

  EXPECT_EQ(run(job, path), "Canceled");

  // The job itself arms the flag again after canceling; the test does not do so before the second
  // run.
  EXPECT_TRUE(link.engine.stopToken()->enabled());
  EXPECT_THAT(view.repport(), EndsWith("\n\nCanceled"));
  EXPECT_EQ(view.values().back(), 0);
  if (job == Job::Program) {
    // A run that is not going to program does not erase: the chip keeps what it had.
    EXPECT_TRUE(sim().commands().empty());
    Bytes kept(8192, 0xFF);
    std::copy(bytes.begin(), bytes.end(), kept.begin());
    EXPECT_EQ(sim().flash(), kept);
    EXPECT_EQ(countContaining(jobLog(), "the chip was not touched"), 1);
  } else {
    // A verify leaves "p", "w" on the wire and a dump "p", "b", "r": the lead and the tail with no
    // "g" between them.
    EXPECT_EQ(sim().commands(), concat({lead(job), tail(job)}));
  }
  if (job == Job::Dump) {
    // The path held the 30-byte image. A canceled dump still replaces it with what it read, here
    // nothing.
    EXPECT_TRUE(readBytes(path).empty());
  }

  // The flag is armed again: the next job runs whole.
  sim().setFlash(bytes);
  if (job == Job::Dump) writeBytes(path, {});
  view.reset();
  EXPECT_EQ(run(job, path), done(job));
  EXPECT_THAT(view.repport(), ::testing::Not(HasSubstr("Canceled")));
}

TEST_P(CancelFlag, StopPressedMidRunEndsTheLoopAtTheNextByte) {
  const Job job = GetParam().job;
  // Large enough that the stop, set off after 12 bytes, lands well before the loop runs out.
  const std::size_t size = 2000;
  const Bytes bytes = pattern(size);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  const Commands head = lead(job);

  // The count includes the lead, so programming is stopped at command 5 + 12 = 17 and the other
  // two at 2 + 12 = 14.
  std::thread stopper = stopAfter(head.size() + 12);
  const wxString result = run(job, path);
  stopper.join();

  EXPECT_EQ(result, "Canceled");
  EXPECT_TRUE(link.engine.stopToken()->enabled());
  const Commands wire = sim().commands();
  const std::size_t tailSize = tail(job).size();
  // Guards the unsigned subtraction below, which would wrap around to a huge number if the wire
  // were too short.
  ASSERT_GT(wire.size(), head.size() + tailSize);
  // The byte at which the loop ends depends on thread timing, so it is worked out from the wire:
  // 22 commands of a programming run mean 22 - 5 - 2 = 15 bytes. The other expectations are built
  // on that number.
  const std::size_t taken = wire.size() - head.size() - tailSize;
  EXPECT_GE(taken, 12u);
  EXPECT_LT(taken, size);
  const Commands loop = job == Job::Program ? dataCommands(bytes, taken) : repeat("g", taken);
  EXPECT_EQ(wire, concat({head, loop, tail(job)}));
  EXPECT_THAT(view.repport(), EndsWith("\n\nCanceled"));
  EXPECT_EQ(view.values().back(), 0);
  if (job == Job::Program) {
    // Programming has erased the chip by then, so a cancel leaves the bytes already sent and 0xFF
    // after them.
    EXPECT_EQ(sim().flash(), flashAfterProgramming(bytes, taken, 8192));
  }
  if (job == Job::Dump) {
    // A canceled dump keeps the bytes it has read, unlike one stopped by a link failure, which
    // creates no file.
    EXPECT_EQ(readBytes(path), Bytes(bytes.begin(), bytes.begin() + static_cast<long>(taken)));
    EXPECT_THAT(view.repport(), HasSubstr("\n" + std::to_string(taken) + " bytes  Dumped"));
  }

  const std::string small = image("small.bin", pattern(15));
  sim().eraseFlash();
  sim().setFlash(pattern(15));
  view.reset();
  // A second, short job on the same engine shows that the cancel left neither the flag nor the
  // link in a state that stops it.
  EXPECT_EQ(run(job, small), done(job));
}

TEST_P(CancelFlag, StopPressedDuringAnExchangeThatFailsDoesNotCancelTheNextJob) {
  const Job job = GetParam().job;
  const Bytes bytes = pattern(40);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  const std::size_t head = lead(job).size();
  // The lead and ten bytes are answered, and the next command is taken but gets no reply. For a
  // verify that is command 13, the same count at which the stopper below clears the flag.
  sim().muteAfter(static_cast<int>(head + 10));

  // The stop lands while the engine waits for a reply that never comes.
  std::thread stopper = stopAfter(head + 11);
  const wxString result = run(job, path);
  stopper.join();

  // The failure takes precedence over the stop: the result names the missing reply, not
  // "Canceled".
  EXPECT_THAT(std::string(result.utf8_str()), HasSubstr("No reply from adapter"));
  EXPECT_TRUE(link.engine.stopToken()->enabled());
  sim().clearFaults();
  // Programming has erased and partly rewritten the flash by now, so the contents are put back
  // before the job is repeated.
  sim().setFlash(bytes);
  view.reset();
  EXPECT_EQ(run(job, path), done(job));
}

TEST_P(CancelFlag, StopPressedAfterTheLastByteIsTooLateToCancel) {
  const Job job = GetParam().job;
  const Bytes bytes = pattern(5);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  // Paced, so the stop surely lands while the job still talks to the adapter.
  sim().setPaced(true);

  // The threshold is the last byte's command. Only the closing commands are left then, "w" and "r"
  // for programming and "r" for the other two, and the flag no longer decides the result.
  std::thread stopper = stopAfter(lead(job).size() + bytes.size());
  const wxString result = run(job, path);
  stopper.join();

  EXPECT_EQ(result, done(job));
  EXPECT_THAT(view.repport(), ::testing::Not(HasSubstr("Canceled")));
  // A stop that came too late is also cleared at the end of the job, so it does not carry over to
  // the next one.
  EXPECT_TRUE(link.engine.stopToken()->enabled());
}

INSTANTIATE_TEST_SUITE_P(Jobs, CancelFlag,
                         ::testing::Values(CancelCase{Job::Program, "Program"},
                                           CancelCase{Job::Verify, "Verify"},
                                           CancelCase{Job::Dump, "Dump"}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                           // The name becomes part of the test name, where GoogleTest accepts only
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- link failures

enum class Fault { Mute, HangUp };

struct FailureCase {
  const char* name;
  Job job;
  Fault fault;
  int commandsBefore;   // answered before the fault
  const char* failure;  // how the result begins
};

class FlashLinkFailure : public FlashJobTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FlashLinkFailure, StopsAtTheFirstFailedExchange) {
  const FailureCase c = GetParam();
  const Bytes bytes = pattern(60);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  if (c.fault == Fault::Mute)
    sim().muteAfter(c.commandsBefore);
  else
    sim().hangUpAfter(c.commandsBefore);

  wxString result;
  switch (c.job) {
    case Job::Program:
      result = engine().programFile(path, &view);
      break;
    case Job::Verify:
      result = engine().verifyFlash(path, &view);
      break;
    case Job::Dump:
      // A dump gets a path of its own, since image.bin already exists and could not show that no
      // file was created.
      result = engine().dumpFlash(file("dump.bin"), &view);
      break;
  }

  EXPECT_THAT(std::string(result.utf8_str()), StartsWith(c.failure));
  settle();
  // The muted adapter still takes the command that got no reply; then nothing more.
  const std::size_t sent = sim().commands().size();
  // The range allows for both faults: a mute adapter records the unanswered command, while after a
  // hang-up the last command may or may not be counted.
  EXPECT_LE(sent, static_cast<std::size_t>(c.commandsBefore) + 1);
  EXPECT_GE(sent, static_cast<std::size_t>(c.commandsBefore));
  const std::vector<int> values = view.values();
  // A failure at the very first command comes before the gauge is touched, so there are no values
  // at all. Once the gauge has moved, it must end at 0.
  EXPECT_TRUE(values.empty() || values.back() == 0);
  // The link logged the failure once; the job adds no copy of it.
  std::string detail = std::string(result.utf8_str()).substr(std::string(c.failure).size());
  if (c.job == Job::Dump) {
    // A failed dump says that the file was left alone, and creates none.
    const std::string kept = " (" + file("dump.bin") + " left as it was)";
    ASSERT_THAT(detail, EndsWith(kept));
    // The link's log line knows nothing of the dump file, so the job's own suffix is cut off
    // before the text is looked up in the log.
    detail.resize(detail.size() - kept.size());
    EXPECT_FALSE(fileExists(file("dump.bin")));
  }
  EXPECT_EQ(countContaining(jobLog(), detail), 1) << detail;
  if (c.job == Job::Program) {
    // Bytes 0 to 30 were answered and are echoed as three full rows and one of a single byte. Byte
    // 31, the one that failed, is left out.
    EXPECT_EQ(view.repport(), rows(Bytes(bytes.begin(), bytes.begin() + 31)));
  }
}

// The sums are the lead plus 31 answered bytes, so the failing byte has index 31, written 0x001F.
// The muted programming case ends at "d because the byte's value follows it. The hang-up cases
// stop at the colon and leave the link's wording open.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlashLinkFailure,
    ::testing::Values(FailureCase{"ProgramMuted", Job::Program, Fault::Mute, 5 + 31,
                                  "Programming stopped at 0x001F: No reply from adapter to \"d"},
                      FailureCase{"ProgramHungUp", Job::Program, Fault::HangUp, 5 + 31,
                                  "Programming stopped at 0x001F: "},
                      FailureCase{"VerifyMuted", Job::Verify, Fault::Mute, 2 + 31,
                                  "Verify stopped at 0x001F: No reply from adapter to \"g\""},
                      FailureCase{"VerifyHungUp", Job::Verify, Fault::HangUp, 2 + 31,
                                  "Verify stopped at 0x001F: "},
                      FailureCase{"DumpMuted", Job::Dump, Fault::Mute, 2 + 31,
                                  "Dump stopped at 0x001F: No reply from adapter to \"g\""},
                      FailureCase{"DumpHungUp", Job::Dump, Fault::HangUp, 2 + 31,
                                  "Dump stopped at 0x001F: "},
                      FailureCase{"VerifyMutedAtStart", Job::Verify, Fault::Mute, 0,
                                  "Verify stopped at the start: No reply from adapter to \"p\""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- job start

class FlashJobStart : public FlashJobTest, public ::testing::WithParamInterface<Job> {};

TEST_P(FlashJobStart, DiscardsAByteLeftOverFromAnEarlierExchange) {
  const Bytes bytes = pattern(25);
  sim().setFlash(bytes);
  const std::string path = image("image.bin", bytes);
  // Makes the adapter send an extra byte after a reply. The "r" below sets it off, so the byte is
  // already waiting when the job starts; unless it is discarded, it gets in among the job's own
  // replies.
  sim().strayByteAfter(0);
  ASSERT_TRUE(engine().sendSerialCommand("r", true));
  settle();  // the stray line feed is waiting on the descriptor now
  sim().clearRecording();

  if (GetParam() == Job::Verify) {
    EXPECT_EQ(engine().verifyFlash(path, &view), "Verify OK");
  } else {
    const std::string dumped = file("dump.bin");
    EXPECT_EQ(engine().dumpFlash(dumped, &view), "OK");
    // Comparing the contents as well as the result shows that no reply was misread because of the
    // leftover byte.
    EXPECT_EQ(readBytes(dumped), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FlashJobStart, ::testing::Values(Job::Verify, Job::Dump),
                         [](const ::testing::TestParamInfo<Job>& info) {
                           return std::string(info.param == Job::Verify ? "Verify" : "Dump");
                         });

}  // namespace
