// SPDX-License-Identifier: GPL-3.0-or-later
// A port is held by one program at a time and left as it was found. Two
// engines stand for two programs here: each opens the port for itself, so
// the second meets the first's hold as another program's (the flock holds
// for root too, who passes TIOCEXCL).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "JobResult.h"
#include "SimLink.h"
#include "TestTermios.h"
#include "WxStrings.h"

namespace {

using zelmsim::AdapterSim;

TEST(PortHold, ASecondOpenIsRefusedAndChangesNothing) {
  SimLink first;
  ASSERT_TRUE(first.ready());
  first.sim.clearRecording();
  // A look at the settings through a descriptor of the test's own, which takes no hold.
  const int look = open(first.sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (look < 0 && errno == EBUSY) GTEST_SKIP() << "not root: TIOCEXCL keeps the test out too";
  ASSERT_GE(look, 0);
  termios before;
  ASSERT_EQ(tcgetattr(look, &before), 0);

  ZelmProgrammer second;
  second.setComDevice(first.sim.portName());
  EXPECT_EQ(second.setupComm(), -1);
  EXPECT_EQ(utf8(second.openFailure()),
            "Port in use: " + first.sim.portName() + " is held by another program");
  EXPECT_EQ(second.openErrno(), EBUSY);
  EXPECT_EQ(second.getSerialDescripter(), -1);
  EXPECT_EQ(first.sim.received(), "");
  EXPECT_EQ(settingsDiffer(look, before), "");

  // The first still works, also after opening its port anew.
  ASSERT_GE(first.engine.setupComm(), 0);
  const LinkResult r = first.engine.sendSerialCommand("p", true);
  ASSERT_TRUE(r) << utf8(r.failure);
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(second.setupComm(), -1) << "opening anew let go of the hold";

  // Once the first lets go, the port is free.
  first.engine.closePort();
  ASSERT_GE(second.setupComm(), 0) << utf8(second.openFailure());
  const LinkResult s = second.sendSerialCommand("p", true);
  ASSERT_TRUE(s) << utf8(s.failure);
  close(look);
}

// The settings in force at the open come back at the close, however often
// the port was opened anew in between.
TEST(PortRestore, SettingsFoundComeBackAtClose) {
  ScopedWorkDir dir;
  AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const int look = open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(look, 0);
  termios found;
  ASSERT_TRUE(setCookedAt19200(look, found));
  {
    ZelmProgrammer engine;
    engine.setComDevice(sim.portName());
    ASSERT_GE(engine.setupComm(), 0) << utf8(engine.openFailure());
    termios raw;
    ASSERT_EQ(tcgetattr(look, &raw), 0);
    EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B9600));
    EXPECT_EQ(raw.c_lflag, 0u);
    ASSERT_TRUE(engine.sendSerialCommand("p", true));
    ASSERT_GE(engine.setupComm(), 0) << utf8(engine.openFailure());
    ASSERT_TRUE(engine.resetPort());
    engine.closePort();
    EXPECT_EQ(settingsDiffer(look, found), "");

    // And when the engine goes without being told.
    ASSERT_GE(engine.setupComm(), 0) << utf8(engine.openFailure());
  }
  EXPECT_EQ(settingsDiffer(look, found), "");
  close(look);
}

}  // namespace

namespace {

// The port the program holds, opened anew under another name of it (a by-id
// link): taken over, not refused as another program's.
TEST(PortHold, OpenedAnewUnderAnotherNameIsTakenOver) {
  ScopedWorkDir dir;
  AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const std::string other = dir.file("by-id-port");
  ASSERT_EQ(symlink(sim.slavePath().c_str(), other.c_str()), 0);
  SerialOpen first = openSerialPort(wxString::FromUTF8(sim.slavePath()));
  ASSERT_TRUE(first.link) << utf8(first.failure);

  const SerialOpen stranger = openSerialPort(wxString::FromUTF8(other));
  EXPECT_FALSE(stranger.link);
  EXPECT_EQ(utf8(stranger.failure), "Port in use: " + other + " is held by another program");

  SerialOpen again = openSerialPort(wxString::FromUTF8(other), first.link.get());
  ASSERT_TRUE(again.link) << utf8(again.failure);
  first.link.reset();
  const SerialOpen still = openSerialPort(wxString::FromUTF8(sim.slavePath()));
  EXPECT_FALSE(still.link) << "the hold went with the first descriptor";
}

}  // namespace
