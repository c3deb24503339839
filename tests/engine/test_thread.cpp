// SPDX-License-Identifier: GPL-3.0-or-later
// The job thread run for real: detached wxThreads on jobProgrammer, the
// simulated adapter on a pty, a RecordingView in the three widget roles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingView.h"
#include "SimLink.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "ZelmThread.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using Bytes = std::vector<uint8_t>;
using Commands = std::vector<std::string>;

// wxBase creates its thread-info lock lazily in the first thread that starts
// and destroys it at process exit. A detached thread is never joined, so
// ThreadSanitizer sees no order between that thread's last use of the lock and
// its destruction and reports a race in wx's own code on every job-thread test.
// Only mutex destruction is let through; condition variables and our own data
// are still checked (a gate notified after its unlock is still caught).
extern "C" const char* __tsan_default_suppressions() { return "race:pthread_mutex_destroy\n"; }

namespace {

const int kJobTimeoutMs = 20000;

// What the window does: configure a new detached thread, mark the gate busy, Run.
::testing::AssertionResult startJob(int job, const SimLink& link, JobView& view,
                                    const std::string& fileName, JobGate& gate) {
  ZelmThread* thread = new ZelmThread;
  thread->setJob(job);
  thread->setProcessBar(&view);
  thread->setStatusText(&view);
  thread->setRepportWindow(&view);
  thread->setFileName(wxString::FromUTF8(fileName));
  thread->setComDevice(wxString::FromUTF8(link.sim.portName()));
  thread->setSerialDescripter(link.fd);
  thread->setJobGate(&gate);
  if (thread->Create() != wxTHREAD_NO_ERROR) {
    delete thread;
    return ::testing::AssertionFailure() << "Create failed";
  }
  gate.begin();
  if (thread->Run() != wxTHREAD_NO_ERROR) {
    gate.end();
    return ::testing::AssertionFailure() << "Run failed";
  }
  return ::testing::AssertionSuccess();
}

class ZelmThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.ready());
    // As the window does: its stop button reaches the job through its own engine.
    jobProgrammer.setStopToken(link.engine.stopToken());
    jobProgrammer.setJobEnable(true);
  }
  // A job still running would outlive the view and the adapter it uses.
  void TearDown() override {
    EXPECT_TRUE(gate.waitIdle(kJobTimeoutMs));
    jobProgrammer.setJobEnable(true);
  }

  // Runs one job to its end.
  void run(int job, const std::string& fileName) {
    ASSERT_TRUE(startJob(job, link, view, fileName, gate));
    ASSERT_TRUE(gate.waitIdle(kJobTimeoutMs)) << "job did not end";
  }
  void expectEndedLast() const {
    const std::vector<RecordingView::Call> calls = view.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, RecordingView::Call::Ended);
    EXPECT_EQ(view.endedCount(), 1);
  }

  SimLink link;
  RecordingView view;
  JobGate gate;
};

using ZelmThreadJobs = ZelmThreadTest;

TEST_F(ZelmThreadJobs, VerifyShowsVerifyingThenVerifyOk) {
  const Bytes bytes = pattern(25);
  link.sim.setFlash(bytes);
  writeBytes(link.dir.file("image.bin"), bytes);

  run(ZelmThread::threadJob_Verify, link.dir.file("image.bin"));

  EXPECT_THAT(view.statuses(), ElementsAre("Verifying", "Verify OK"));
  expectEndedLast();
}

TEST_F(ZelmThreadJobs, VerifyShowsTheFirstDifference) {
  Bytes bytes = pattern(40);
  link.sim.setFlash(bytes);
  bytes[0x1f] = 0x02;
  link.sim.setFlash({0xFF}, 0x1f);
  writeBytes(link.dir.file("image.bin"), bytes);

  run(ZelmThread::threadJob_Verify, link.dir.file("image.bin"));

  EXPECT_THAT(view.statuses(),
              ElementsAre("Verifying", "Verify error location 1f  file: 02    flash: ff"));
}

TEST_F(ZelmThreadJobs, ProgramShowsProgrammingThenOk) {
  const Bytes bytes = pattern(25);
  writeBytes(link.dir.file("image.bin"), bytes);

  run(ZelmThread::threadJob_Program, link.dir.file("image.bin"));

  EXPECT_THAT(view.statuses(), ElementsAre("Programming", "OK"));
  const std::vector<RecordingView::Call> calls = view.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, RecordingView::Call::Value);  // the gauge starts from 0
  EXPECT_EQ(calls[1].number, 0);
  Bytes flash = link.sim.flash();
  flash.resize(bytes.size());
  EXPECT_EQ(flash, bytes);
  expectEndedLast();
}

TEST_F(ZelmThreadJobs, DumpShowsDumpingThenOk) {
  const Bytes bytes = pattern(25);
  link.sim.setFlash(bytes);

  run(ZelmThread::threadJob_Dump, link.dir.file("dump.bin"));

  EXPECT_THAT(view.statuses(), ElementsAre("Dumping", "OK"));
  EXPECT_EQ(readBytes(link.dir.file("dump.bin")), bytes);
  expectEndedLast();
}

TEST_F(ZelmThreadJobs, LoadShowsLoadingThenTheConversionsText) {
  const std::string hex = link.dir.file("prog.hex");
  writeFile(hex, ":03000000010203F7\r\n:00000001FF\r\n");

  run(ZelmThread::threadJob_LoadFile, hex);

  EXPECT_THAT(view.statuses(), ElementsAre("Loading", "OK"));
  EXPECT_EQ(readBytes(link.dir.file("prog.bin")), Bytes({1, 2, 3}));
  EXPECT_TRUE(link.sim.commands().empty());
  expectEndedLast();
}

TEST_F(ZelmThreadJobs, LoadOfAMissingFileShowsTheConversionsFailure) {
  const std::string hex = link.dir.file("missing.hex");

  run(ZelmThread::threadJob_LoadFile, hex);

  const wxString direct = jobProgrammer.readAndConvertFile(wxString::FromUTF8(hex), nullptr);
  EXPECT_NE(direct, "OK");
  EXPECT_THAT(view.statuses(), ElementsAre("Loading", std::string(direct.utf8_str())));
}

class ZelmThreadUnknownJob : public ZelmThreadTest, public ::testing::WithParamInterface<int> {};

TEST_P(ZelmThreadUnknownJob, ChangesNothingButStillEnds) {
  run(GetParam(), link.dir.file("image.bin"));

  ASSERT_EQ(view.calls().size(), 1u);
  expectEndedLast();
  EXPECT_TRUE(link.sim.commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, ZelmThreadUnknownJob,
                         ::testing::Values(0, ZelmThread::threadJob_ProgramFromBin,
                                           ZelmThread::threadJob_Test,
                                           ZelmThread::threadJob_SerialRead, 99, -1));

TEST_F(ZelmThreadJobs, StopPressedDuringAVerifyShowsCanceled) {
  const Bytes bytes = pattern(2000);
  link.sim.setFlash(bytes);
  writeBytes(link.dir.file("image.bin"), bytes);

  ASSERT_TRUE(startJob(ZelmThread::threadJob_Verify, link, view, link.dir.file("image.bin"), gate));
  // "p" and "w", then a dozen bytes: the job is in its byte loop.
  ASSERT_TRUE(link.sim.waitForCommands(2 + 12, kJobTimeoutMs));
  link.engine.setJobEnable(false);
  ASSERT_TRUE(gate.waitIdle(kJobTimeoutMs));

  EXPECT_THAT(view.statuses(), ElementsAre("Verifying", "Canceled"));
  EXPECT_THAT(view.repport(), EndsWith("\n\nCanceled"));
  EXPECT_TRUE(jobProgrammer.stopToken()->enabled());
}

TEST_F(ZelmThreadJobs, StopPressedWhileIdleStopsOnlyTheNextJob) {
  const Bytes bytes = pattern(25);
  link.sim.setFlash(bytes);
  writeBytes(link.dir.file("image.bin"), bytes);
  link.engine.setJobEnable(false);

  run(ZelmThread::threadJob_Program, link.dir.file("image.bin"));

  // Stopped before it began: nothing sent, the chip not erased.
  EXPECT_THAT(view.statuses(), ElementsAre("Programming", "Canceled"));
  EXPECT_TRUE(link.sim.commands().empty());

  view.reset();
  run(ZelmThread::threadJob_Program, link.dir.file("image.bin"));
  EXPECT_THAT(view.statuses(), ElementsAre("Programming", "OK"));
  Bytes flash = link.sim.flash();
  flash.resize(bytes.size());
  EXPECT_EQ(flash, bytes);
}

TEST(ZelmThreadHandOver, EachJobBringsItsOwnPortToTheJobEngine) {
  SimLink first;
  SimLink second;
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  ASSERT_NE(first.fd, second.fd);
  first.sim.setFlash(pattern(12));
  second.sim.setFlash(pattern(17));
  RecordingView firstView, secondView;
  JobGate gate;

  ASSERT_TRUE(
      startJob(ZelmThread::threadJob_Dump, first, firstView, second.dir.file("a.bin"), gate));
  ASSERT_TRUE(gate.waitIdle(kJobTimeoutMs));
  EXPECT_EQ(jobProgrammer.getSerialDescripter(), first.fd);
  EXPECT_EQ(jobProgrammer.getComDevice(), "/dev/" + first.sim.portName());

  ASSERT_TRUE(
      startJob(ZelmThread::threadJob_Dump, second, secondView, second.dir.file("b.bin"), gate));
  ASSERT_TRUE(gate.waitIdle(kJobTimeoutMs));
  EXPECT_EQ(jobProgrammer.getSerialDescripter(), second.fd);
  EXPECT_EQ(jobProgrammer.getComDevice(), "/dev/" + second.sim.portName());

  const Commands dump12 = [] {
    Commands c = {"p", "b"};
    c.insert(c.end(), 12, "g");
    c.push_back("r");
    return c;
  }();
  EXPECT_EQ(first.sim.commands(), dump12);
  EXPECT_EQ(second.sim.commands().size(), 2u + 17u + 1u);
  EXPECT_EQ(readBytes(second.dir.file("a.bin")), pattern(12));
  EXPECT_EQ(readBytes(second.dir.file("b.bin")), pattern(17));
  EXPECT_THAT(firstView.statuses(), ElementsAre("Dumping", "OK"));
  EXPECT_THAT(secondView.statuses(), ElementsAre("Dumping", "OK"));
  EXPECT_THAT(firstView.repport(), ::testing::StartsWith("Counting program size : 12 bytes.\n"));
  EXPECT_THAT(secondView.repport(), ::testing::StartsWith("Counting program size : 17 bytes.\n"));
}

}  // namespace

// The stop button pressed while the conversion runs: the view hears of the
// conversion's gauge range first, so that is where the press lands.
class StopDuringConversion : public RecordingView {
 public:
  void setProgressRange(int range) override {
    RecordingView::setProgressRange(range);
    jobProgrammer.setJobEnable(false);
  }
};

TEST_F(ZelmThreadJobs, StopPressedDuringALoadDoesNotCancelTheNextJob) {
  const std::string hex = link.dir.file("prog.hex");
  writeFile(hex, ":03000000010203F7\r\n:00000001FF\r\n");
  StopDuringConversion stopping;

  ASSERT_TRUE(startJob(ZelmThread::threadJob_LoadFile, link, stopping, hex, gate));
  ASSERT_TRUE(gate.waitIdle(kJobTimeoutMs));

  EXPECT_THAT(stopping.statuses(), ElementsAre("Loading", "OK"));
  EXPECT_TRUE(jobProgrammer.stopToken()->enabled());
  run(ZelmThread::threadJob_Program, link.dir.file("prog.bin"));
  EXPECT_THAT(view.statuses(), ElementsAre("Programming", "OK"));
}

TEST_F(ZelmThreadJobs, StopPressedBeforeALoadStillStopsTheJobAfterIt) {
  const std::string hex = link.dir.file("prog.hex");
  writeFile(hex, ":03000000010203F7\r\n:00000001FF\r\n");
  link.engine.setJobEnable(false);

  run(ZelmThread::threadJob_LoadFile, hex);
  EXPECT_FALSE(jobProgrammer.stopToken()->enabled());

  view.reset();
  run(ZelmThread::threadJob_Program, link.dir.file("prog.bin"));
  EXPECT_THAT(view.statuses(), ElementsAre("Programming", "Canceled"));
  EXPECT_TRUE(jobProgrammer.stopToken()->enabled());
}
