// SPDX-License-Identifier: GPL-3.0-or-later
// The end of a lot on a fresh machine: the records kept beside the job and no
// report file, so the data folder the summary page goes to was never made.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "StationTest.h"
#include "WindowTest.h"

namespace {

using testing::HasSubstr;

TEST_F(StationTest, TheLotSummaryIsWrittenWhenTheDataFolderIsNotMadeYet) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  addPty();
  loadImage(200);
  frame->recordsText->SetValue(work->file("records.sqlite"));
  frame->reportText->SetValue("");
  frame->lotText->SetValue("LOT-9");
  frame->lotSizeText->SetValue("1");
  struct stat st;
  ASSERT_NE(stat(work->file("data").c_str(), &st), 0) << "the data folder is there already";
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_THAT(label(frame->statusText), HasSubstr("Lot complete: 1 passed; summary "));
  ASSERT_FALSE(frame->lastLotSummary().empty());
  EXPECT_THAT(frame->lastLotSummary(), testing::EndsWith("/zelmprogrammer/lot-LOT-9.html"));
  EXPECT_THAT(readFile(frame->lastLotSummary()), HasSubstr("LOT-9"));
}

// A stopped board's tile says so in its stage line as well as in its result.
TEST_F(StationTest, AStoppedTileSaysStoppedNotFailedInItsStage) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  zelmsim::AdapterSim& sim = addPty(true);
  loadImage(800);
  click(frame->startButton);
  ASSERT_TRUE(sim.waitForCommands(kBeforeFirstByte + 25, 60000));
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  pumpFor(200);
  EXPECT_EQ(result(first), "STOPPED");
  EXPECT_EQ(label(frame->tile(first)->stageLabel), "Stopped");
  EXPECT_THAT(label(frame->tile(first)->headStage), testing::Not(HasSubstr("Failed")));
}

// A failed board's number went back to the series; in Auto its tile, waiting
// on an adapter that no longer answers, must not keep showing that number
// while another tile's board takes it.
TEST_F(StationTest, ANewRunDoesNotShowTheLastRunsReturnedNumber) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  zelmsim::AdapterSim& sim = addPty();
  loadImage(256);
  sim.muteAfter(kBeforeFirstByte + 20);
  frame->serialCheck->SetValue(true);
  frame->serialStart->SetValue("1000");
  frame->recordsText->SetValue(work->file("records.sqlite"));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(result(first), "FAIL");
  ASSERT_THAT(label(frame->tile(first)->serialLabel), HasSubstr("1000"));
  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil([&] { return frame->tile(first)->resultLabel->GetLabel() == "-"; }, 5000));
  pumpFor(300);
  EXPECT_EQ(label(frame->tile(first)->serialLabel), "Serial number: -");
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
}

// A 50 ms swap at the wire's pace, whatever part of the detection it falls
// in: a probe takes several exchanges, and the socket must be seen empty in
// any of them.
TEST_F(StationTest, AutoSeesFiftyMillisecondSwapsOnAPacedAdapter) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  zelmsim::AdapterSim& sim = addPty(true);
  loadImage(16);
  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == 1; }, 60000));
  for (int swap = 0; swap < 8; ++swap) {
    // Offsets spread over a probe's length.
    pumpFor(150 + 11 * swap);
    sim.removeChip();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.placeNewChip();
    const long want = 2 + swap;
    ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == want; }, 20000))
        << "swap " << swap << " was missed";
  }
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
}

}  // namespace
