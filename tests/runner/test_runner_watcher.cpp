// SPDX-License-Identifier: GPL-3.0-or-later
// The place/take-away watcher of --repeat and the station's Auto, on
// simulated adapters in this process.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "BoardWatcher.h"
#include "GangTest.h"
#include "PortName.h"
#include "SimulatedLink.h"

namespace {

using Event = BoardWatcher::Event;

// What the watcher told, from its thread.
struct Heard {
  void operator()(Event event, const std::string& why) {
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    if (!why.empty()) reasons.push_back(why);
  }
  std::size_t count(Event event) {
    const std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> reasons;
};

PortSpec sim() {
  PortSpec port;
  std::string error;
  EXPECT_TRUE(parsePortName("sim:89S52", port, error)) << error;
  return port;
}

// A board counts once detection found it twice in a row; taking it away
// ends the wait for that; a stop ends a wait that nothing else would.
TEST(WatcherThreads, PlacedTakenAwayAndStopped) {
  std::string error;
  std::shared_ptr<zelmsim::SimulatedLink> link = zelmsim::openSimulatedLink("sim:89S52", error);
  ASSERT_TRUE(link) << error;
  BoardWatcher watcher(sim());
  watcher.adopt(link);
  Heard heard;
  std::atomic<bool> stop{false};
  const auto stopping = [&] { return stop.load(); };
  const auto listen = [&](Event e, const std::string& why) { heard(e, why); };

  link->adapter().clearRecording();
  ASSERT_TRUE(watcher.waitFor(true, stopping, listen, 10));
  const std::size_t perProbe = 3;  // detection's "p", signature, then "r"
  EXPECT_GE(link->adapter().commandCount(), kPlacedDetections * perProbe - 1)
      << "one detection is not a board placed";
  EXPECT_EQ(watcher.link(), link);

  std::thread remover([&] {
    EXPECT_TRUE(waitUntil([&] { return heard.count(Event::BoardThere) >= 2; }));
    link->adapter().removeChip();
  });
  EXPECT_TRUE(watcher.waitFor(false, stopping, listen, 10));
  remover.join();

  std::thread stopper([&] {
    EXPECT_TRUE(waitUntil([&] { return heard.count(Event::NoBoard) >= 2; }));
    stop.store(true);
  });
  EXPECT_FALSE(watcher.waitFor(true, stopping, listen, 10)) << "no board was placed";
  stopper.join();
  watcher.close();
  EXPECT_TRUE(link->isOpen()) << "an adopted link stays open for its owner";
}

// A link the watcher opened is dropped when lost and opened anew; an
// adopted one is kept (its owner decides).
TEST(WatcherThreads, ALostAdapterIsOpenedAnewOnlyWhenTheWatcherOpenedIt) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "opened here");
    BoardWatcher watcher(sim());
    std::string error;
    std::shared_ptr<zelmsim::SimulatedLink> given;
    if (adopted) {
      given = zelmsim::openSimulatedLink("sim:89S52", error);
      ASSERT_TRUE(given) << error;
      watcher.adopt(given);
    }
    ASSERT_TRUE(watcher.open(error)) << error;
    const std::shared_ptr<Link> first = watcher.link();
    auto* simulated = dynamic_cast<zelmsim::SimulatedLink*>(first.get());
    ASSERT_NE(simulated, nullptr);
    simulated->adapter().muteAfter(0);
    Heard heard;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      EXPECT_TRUE(waitUntil([&] { return heard.count(Event::Lost) >= 1; }));
      stop.store(true);
    });
    watcher.waitFor(
        true, [&] { return stop.load(); }, [&](Event e, const std::string& why) { heard(e, why); },
        10);
    stopper.join();
    ASSERT_FALSE(heard.reasons.empty());
    if (adopted) {
      EXPECT_EQ(watcher.link(), first);
    } else {
      ASSERT_TRUE(watcher.open(error)) << error;
      EXPECT_NE(watcher.link(), first) << "opened anew";
    }
  }
}

TEST(Watcher, APortThatCannotOpenIsTriedAgainWithItsReason) {
  PortSpec missing;
  std::string error;
  ASSERT_TRUE(parsePortName("/dev/zelm-no-such-port", missing, error)) << error;
  BoardWatcher watcher(missing);
  Heard heard;
  int polls = 0;
  EXPECT_FALSE(watcher.waitFor(
      true, [&] { return heard.count(Event::CannotOpen) >= 2 || ++polls > 10000; },
      [&](Event e, const std::string& why) { heard(e, why); }, 5));
  EXPECT_EQ(heard.count(Event::CannotOpen), 2u);
  ASSERT_FALSE(heard.reasons.empty());
  EXPECT_THAT(heard.reasons.front(), ::testing::HasSubstr("zelm-no-such-port"));
  EXPECT_FALSE(watcher.everOpened());
}

}  // namespace
