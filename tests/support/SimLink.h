// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIMLINK_H
#define SIMLINK_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "TestFiles.h"
#include "ZelmProgrammer.h"

// The engine's real serial code on the slave of a pseudo-terminal, the
// simulated adapter on its master, in a fresh working directory (so log.txt
// is this test's own). The port is opened with the engine's setupComm, as the
// window does; members are destroyed in reverse: engine, adapter, directory.
struct SimLink {
  explicit SimLink(zelmsim::ChipKind kind = zelmsim::ChipKind::AT89S52);

  // Success once the adapter answers and the engine holds its port;
  // use as ASSERT_TRUE(link.ready()).
  ::testing::AssertionResult ready() const;

  ScopedWorkDir dir;
  zelmsim::AdapterSim sim;
  ZelmProgrammer engine;
  bool started = false;
  int fd = -1;  // what setupComm returned
};

// The log messages written after the first `count` ones.
std::vector<std::string> logMessagesAfter(std::size_t count);

#endif
