// SPDX-License-Identifier: GPL-3.0-or-later
// The station's status line once every board has ended: what the run came
// to, never a "Programming" or "Stopping" left standing over idle tiles.
#include <gmock/gmock.h>

#include "StationTest.h"
#include "WindowTest.h"

namespace {

TEST_F(StationTest, TheStatusLineSaysWhatTheRunCameToWhenTheBoardsEnd) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  for (int i = 0; i < 3; ++i) addPty();
  ASSERT_TRUE(frame->addPort("sim:89S52"));
  loadImage(200);
  sims[1]->hangUpAfter(kBeforeFirstByte + 20);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(label(frame->statusText), "Done: 4 boards, 3 passed, 1 failed");

  // A second run counts its own boards.
  frame->tile(frame->tileCount() - 3)->onBox->SetValue(false);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(label(frame->statusText), "Done: 3 boards, 3 passed, 0 failed");
}

TEST_F(StationTest, TheStatusLineSaysStoppedOnceStopHasEndedTheBoards) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  for (int i = 0; i < 2; ++i) addPty(true);
  loadImage(400);
  click(frame->startButton);
  for (auto& sim : sims) ASSERT_TRUE(sim->waitForCommands(kBeforeFirstByte + 10, 60000));
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(label(frame->statusText), "Stopped: 2 boards, 0 passed, 0 failed, 2 stopped");
}

TEST_F(StationTest, AutoStoppedBeforeAnyBoardSaysStopped) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  zelmsim::AdapterSim& sim = addPty();
  sim.removeChip();
  loadImage(100);
  click(frame->autoButton);
  pumpFor(800);
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(label(frame->statusText), "Stopped: 0 boards, 0 passed, 0 failed");
}

}  // namespace
