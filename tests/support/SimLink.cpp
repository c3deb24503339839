// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimLink.h"

SimLink::SimLink(zelmsim::ChipKind kind) : sim(kind) {
  started = sim.start();
  if (!started) return;
  engine.setComDevice(sim.portName());
  fd = engine.setupComm();
}

::testing::AssertionResult SimLink::ready() const {
  if (!started) return ::testing::AssertionFailure() << "simulated adapter did not start";
  if (fd < 0)
    return ::testing::AssertionFailure() << "setupComm could not open " << sim.slavePath();
  return ::testing::AssertionSuccess();
}

std::vector<std::string> logMessagesAfter(std::size_t count) {
  const std::vector<std::string> all = logMessages();
  if (count >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
}
