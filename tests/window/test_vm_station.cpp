// SPDX-License-Identifier: GPL-3.0-or-later
// The station's hot-plug on real udev events, inside the VM of tests/vm:
// emulated FTDI adapters on ftdi_sio, plugged and unplugged by the host.
// Registered only where tests/vm/vm_station.py runs it (ZELM_VM_HOST names
// the folder of its requests to the host), so it is never listed elsewhere.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "StationTest.h"
#include "WindowTest.h"

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

// udev's events as a second monitor sees them, each with its time.
class EventTimes {
 public:
  EventTimes()
      : monitor([this](const PortEvent& e) {
          const std::lock_guard<std::mutex> lock(mutex);
          (e.kind == PortEvent::Added ? added : removed)[e.device] = Clock::now();
        }) {
    std::string error;
    started = monitor.start(error);
    if (!started) std::fprintf(stderr, "no udev monitor: %s\n", error.c_str());
  }
  ~EventTimes() { monitor.stop(); }
  bool seen(bool add, const std::string& device, Clock::time_point& at) {
    const std::lock_guard<std::mutex> lock(mutex);
    auto& m = add ? added : removed;
    auto it = m.find(device);
    if (it == m.end()) return false;
    at = it->second;
    return true;
  }
  void forget() {
    const std::lock_guard<std::mutex> lock(mutex);
    added.clear();
    removed.clear();
  }
  bool started = false;

 private:
  std::mutex mutex;
  std::map<std::string, Clock::time_point> added, removed;
  PortMonitor monitor;
};

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class VmStation : public StationTest {
 public:
  void TestBody() override;

 protected:
  // One request to the host (plug, unplug, signal), answered in its folder.
  bool host(const std::string& request) {
    const std::string dir = std::getenv("ZELM_VM_HOST");
    const std::string name = dir + "/req." + std::to_string(++requests);
    {
      std::ofstream out(name + ".tmp");
      out << request << "\n";
    }
    std::rename((name + ".tmp").c_str(), name.c_str());
    const std::string ack = dir + "/ack." + std::to_string(requests);
    struct stat st;
    const bool answered = pumpUntil([&] { return stat(ack.c_str(), &st) == 0; }, 30000);
    answeredAt = Clock::now();
    return answered;
  }
  std::size_t indexOf(const std::string& port) {
    for (std::size_t i = 0; i < frame->tileCount(); ++i)
      if (frame->tile(i) == frame->tileFor(port)) return i;
    return ~std::size_t(0);
  }
  std::string stage(const std::string& port) {
    StationTile* t = frame->tileFor(port);
    return t ? label(t->stageLabel) : std::string();
  }
  // Time from udev's event to the tile's coming (or going), in ms; -1 if never.
  double tileLatency(bool add, const std::string& port) {
    if (!pumpUntil([&] { return (frame->tileFor(port) != nullptr) == add; }, 5000)) return -1;
    const Clock::time_point shown = Clock::now();
    Clock::time_point event;
    if (!pumpUntil([&] { return events.seen(add, port, event); }, 5000)) return -1;
    // The host answers once QEMU has added the device (an unplug's answer
    // waits for more than the removal).
    if (add) figure("udev add after the host's plug", msBetween(answeredAt, event));
    return msBetween(event, shown);
  }
  static void figure(const std::string& name, double ms) {
    std::printf("figure %s: %.0f ms\n", name.c_str(), ms);
    std::fflush(stdout);
  }
  int requests = 0;
  Clock::time_point answeredAt;
  EventTimes events;
};

void switchOff(StationTile* tile) {
  tile->onBox->SetValue(false);
  wxCommandEvent event(wxEVT_CHECKBOX, tile->onBox->GetId());
  event.SetEventObject(tile->onBox);
  tile->onBox->GetEventHandler()->ProcessEvent(event);
}

void VmStation::TestBody() {
  ASSERT_TRUE(events.started);
  const std::string a0 = "/dev/ttyUSB0", a1 = "/dev/ttyUSB1";
  build();
  ASSERT_EQ(frame->tileCount(), 0u);
  loadImage(128);

  // A tile within 1 s of udev's add.
  ASSERT_TRUE(host("plug a0"));
  const double add0 = tileLatency(true, a0);
  figure("station tile after the udev add", add0);
  EXPECT_GE(add0, 0);
  EXPECT_LT(add0, 1000);
  ASSERT_NE(frame->tileFor(a0), nullptr);

  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil([&] { return result(indexOf(a0)) == "PASS"; }, 90000)) << stage(a0);

  // Plugged while Auto runs: it joins Auto, its board is programmed.
  ASSERT_TRUE(host("plug a1"));
  const double add1 = tileLatency(true, a1);
  figure("station tile after the udev add, Auto running", add1);
  EXPECT_GE(add1, 0);
  EXPECT_LT(add1, 1000);
  ASSERT_TRUE(pumpUntil([&] { return result(indexOf(a1)) == "PASS"; }, 90000)) << stage(a1);

  // a0's next board, pulled out mid-write.
  ASSERT_TRUE(host("signal a0 USR1"));
  ASSERT_TRUE(pumpUntil([&] { return stage(a0).rfind("Waiting", 0) == 0; }, 30000)) << stage(a0);
  ASSERT_TRUE(host("signal a0 USR2"));
  ASSERT_TRUE(pumpUntil([&] { return stage(a0).rfind("Writing", 0) == 0; }, 60000)) << stage(a0);
  pumpFor(300);
  ASSERT_TRUE(host("unplug a0"));
  ASSERT_TRUE(pumpUntil([&] { return result(indexOf(a0)) == "FAIL"; }, 5000)) << stage(a0);
  EXPECT_THAT(reason(indexOf(a0)), HasSubstr("ttyUSB0"));
  pumpFor(2500);
  ASSERT_NE(frame->tileFor(a0), nullptr) << "the failed board's tile went";
  EXPECT_EQ(result(indexOf(a0)), "FAIL");
  EXPECT_THAT(reason(indexOf(a0)), HasSubstr("ttyUSB0"));
  EXPECT_THAT(stage(a0), HasSubstr("unplugged"));
  std::printf("the kept tile: %s | %s\n", reason(indexOf(a0)).c_str(), stage(a0).c_str());

  // The other tile goes on: its next board is programmed.
  ASSERT_TRUE(host("signal a1 USR1"));
  ASSERT_TRUE(pumpUntil([&] { return stage(a1).rfind("Waiting", 0) == 0; }, 30000)) << stage(a1);
  ASSERT_TRUE(host("signal a1 USR2"));
  ASSERT_TRUE(pumpUntil(
      [&] { return frame->tileFor(a1)->countsLabel->GetLabel().StartsWith("2 boards, 2 passed"); },
      90000))
      << stage(a1);

  // The operator clears the failed tile.
  switchOff(frame->tileFor(a0));
  EXPECT_TRUE(pumpUntil([&] { return frame->tileFor(a0) == nullptr; }));

  // An adapter pulled while it waits: its tile goes within 1 s of udev's remove.
  ASSERT_TRUE(host("unplug a1"));
  const double gone = tileLatency(false, a1);
  figure("station tile gone after the udev remove", gone);
  EXPECT_GE(gone, 0);
  EXPECT_LT(gone, 1000);
  EXPECT_EQ(frame->counts().passed, 3);
  EXPECT_EQ(frame->counts().failed, 1);
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
}

}  // namespace

void registerVmStationTests() {
  if (!std::getenv("ZELM_VM_HOST")) return;
  testing::RegisterTest("VmStation", "HotPlugOnRealUdev", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> VmStation* { return new VmStation(); });
}
