// SPDX-License-Identifier: GPL-3.0-or-later
// Adapters that come and go while the station window is open. No udevd runs
// here, so the test feeds the port monitor's own event path (the socket its
// thread reads beside the udev monitor) with the add and remove of a
// pseudo-terminal's port, as udev's events would arrive.
#include <gmock/gmock.h>

#include "StationTest.h"
#include "WindowTest.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

TEST_F(StationTest, APortThatAppearsAndGoesGetsATileAndLosesIt) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t before = frame->tileCount();
  loadImage(200);
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  frame->portMonitor().inject({PortEvent::Added, sim.slavePath(), "FT12AB"});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before + 1; }));
  StationTile* tile = frame->tile(before);
  EXPECT_THAT(label(tile->portLabel), HasSubstr("FT12AB"));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(before), "PASS");

  frame->portMonitor().inject({PortEvent::Removed, sim.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before; }));
}

// The operator's switch on a tile, as a click on it.
void switchOff(StationTile* tile) {
  tile->onBox->SetValue(false);
  wxCommandEvent event(wxEVT_CHECKBOX, tile->onBox->GetId());
  event.SetEventObject(tile->onBox);
  event.SetInt(0);
  tile->onBox->GetEventHandler()->ProcessEvent(event);
}

// Pulled out mid-write, the port hangs up before udev's remove arrives: the
// board fails on the port, and its tile keeps FAIL and why until the
// operator switches it off.
TEST_F(StationTest, AnAdapterPulledMidWriteKeepsItsFailureUntilCleared) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t before = frame->tileCount();
  loadImage(800);
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  sim.setPaced(true);
  const std::string port = sim.slavePath();
  frame->portMonitor().inject({PortEvent::Added, port, ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before + 1; }));
  click(frame->startButton);
  ASSERT_TRUE(sim.waitForCommands(kBeforeFirstByte + 25, 60000));
  sim.hangUpAfter(0);
  frame->portMonitor().inject({PortEvent::Removed, port, ""});
  ASSERT_TRUE(waitIdle(60000));
  pumpFor(1500);
  ASSERT_EQ(frame->tileCount(), before + 1);
  EXPECT_EQ(result(before), "FAIL");
  EXPECT_THAT(reason(before), HasSubstr(port.substr(5)));
  EXPECT_THAT(label(frame->tile(before)->stageLabel), HasSubstr("unplugged"));
  EXPECT_EQ(frame->counts().failed, 1);

  switchOff(frame->tile(before));
  EXPECT_TRUE(pumpUntil([&] { return frame->tileCount() == before; }));
}

// A board that ends without a failure leaves nothing to keep: the tile goes.
TEST_F(StationTest, AnAdapterPulledAfterAPassGoes) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t before = frame->tileCount();
  loadImage(100);
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  frame->portMonitor().inject({PortEvent::Added, sim.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before + 1; }));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(before), "PASS");
  sim.stop();
  frame->portMonitor().inject({PortEvent::Removed, sim.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before; }));
}

// Auto runs until Stop: an adapter plugged meanwhile joins it, and the
// board it holds is programmed without a second press of Auto; the tile
// that was running goes on.
TEST_F(StationTest, AnAdapterPluggedWhileAutoRunsJoinsAuto) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t before = frame->tileCount();
  loadImage(100);
  zelmsim::AdapterSim& first = addPty();
  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil([&] { return result(before) == "PASS"; }, 60000));

  zelmsim::AdapterSim second;
  ASSERT_TRUE(second.start());
  frame->portMonitor().inject({PortEvent::Added, second.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before + 2; }));
  ASSERT_TRUE(pumpUntil([&] { return result(before + 1) == "PASS"; }, 60000))
      << label(frame->tile(before + 1)->stageLabel);
  EXPECT_TRUE(frame->tile(before)->onBox->GetValue());

  // The first tile still takes its next board.
  first.removeChip();
  ASSERT_TRUE(pumpUntil(
      [&] { return label(frame->tile(before)->stageLabel).find("Waiting") != std::string::npos; },
      60000));
  first.placeNewChip();
  ASSERT_TRUE(pumpUntil(
      [&] { return frame->tile(before)->countsLabel->GetLabel().StartsWith("2"); }, 60000));
  EXPECT_EQ(frame->counts().passed, 3);
  EXPECT_TRUE(frame->stopButton->IsEnabled());
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  second.stop();
}

}  // namespace
