// SPDX-License-Identifier: GPL-3.0-or-later
// The port monitor's thread hands each event to its handler, in order, and
// none after stop(). Without udevd (a container) only injected events come.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "PortMonitor.h"

namespace {

TEST(PortMonitor, EventsReachTheHandlerOnItsThreadInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PortEvent> seen;
  std::thread::id handlerThread;
  PortMonitor monitor([&](const PortEvent& event) {
    const std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(event);
    handlerThread = std::this_thread::get_id();
    changed.notify_all();
  });
  std::string error;
  monitor.start(error);  // false without udev; injected events still come
  monitor.inject({PortEvent::Added, "/dev/ttyUSB7", "A1B2"});
  monitor.inject({PortEvent::Removed, "/dev/ttyUSB7", ""});
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].kind, PortEvent::Added);
    EXPECT_EQ(seen[0].device, "/dev/ttyUSB7");
    EXPECT_EQ(seen[0].serial, "A1B2");
    EXPECT_EQ(seen[1].kind, PortEvent::Removed);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
  }
  monitor.stop();
  monitor.inject({PortEvent::Added, "/dev/ttyUSB8", ""});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(PortMonitor, AdapterPortsAreUsbSerialNodes) {
  EXPECT_TRUE(PortMonitor::isAdapterPort("/dev/ttyUSB0"));
  EXPECT_TRUE(PortMonitor::isAdapterPort("/dev/ttyACM12"));
  EXPECT_FALSE(PortMonitor::isAdapterPort("/dev/ttyS0"));
  EXPECT_FALSE(PortMonitor::isAdapterPort("/dev/ttyUSB"));
  EXPECT_FALSE(PortMonitor::isAdapterPort("/dev/pts/3"));
}

}  // namespace
