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

TEST_F(StationTest, AnAdapterPulledMidWriteEndsItsBoardAndGoes) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t before = frame->tileCount();
  loadImage(800);
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  sim.setPaced(true);
  frame->portMonitor().inject({PortEvent::Added, sim.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before + 1; }));
  click(frame->startButton);
  ASSERT_TRUE(sim.waitForCommands(kBeforeFirstByte + 25, 60000));
  frame->portMonitor().inject({PortEvent::Removed, sim.slavePath(), ""});
  ASSERT_TRUE(pumpUntil([&] { return frame->tileCount() == before; }, 60000));
  EXPECT_FALSE(frame->anyBusy());
  EXPECT_THAT(lastOf(sim, 2), ElementsAre("w", "r"));
  EXPECT_EQ(frame->counts().passed, 0);
}

}  // namespace
