// SPDX-License-Identifier: GPL-3.0-or-later
// One tile per adapter: a second name of a device that has a tile (pts/N
// beside /dev/pts/N, a link to its node) is refused, as zelmprog refuses it,
// rather than made a tile that fails with "Port in use" at every Start.
#include <gmock/gmock.h>
#include <unistd.h>

#include "StationTest.h"
#include "WindowTest.h"

using ::testing::HasSubstr;

namespace {

TEST_F(StationTest, ASecondNameOfOneDeviceGetsNoTile) {
  build();
  zelmsim::AdapterSim& sim = addPty();
  const std::size_t tiles = frame->tileCount();
  const std::string device = sim.slavePath();  // "/dev/pts/N"
  const std::string link = work->file("adapter");
  ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
  for (const std::string& name : {device, device.substr(5), link}) {
    EXPECT_FALSE(frame->addPort(name)) << name;
    EXPECT_EQ(frame->tileCount(), tiles) << name;
    EXPECT_THAT(label(frame->statusText), HasSubstr("has a tile already")) << name;
  }
  // Simulated adapters stay boards of their own.
  EXPECT_TRUE(frame->addPort("sim:89S52"));
  EXPECT_TRUE(frame->addPort("sim:89S52"));
}

}  // namespace
