// SPDX-License-Identifier: GPL-3.0-or-later
// Each log file has a lock of its own: an entry held up in one log (a
// terminal nobody reads) keeps no other log waiting, while the writers of
// one log, under any of its names, still go one at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "TestFiles.h"
#include "TestTermios.h"

namespace {

std::vector<std::string> crLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A pseudo-terminal whose master nobody reads: an entry larger than the
// terminal's buffer stays in write() until the test drains it.
struct StuckTerminal {
  StuckTerminal() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    setRawMode(slave);
    path = name;
  }
  ~StuckTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool waitForBytes(int ms) const {
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  void drainSome() const {
    char buffer[65536];
    if (waitForBytes(50)) (void)!read(master, buffer, sizeof buffer);
  }
  int master = -1, slave = -1;
  std::string path;
};

TEST(LogLocks, AnEntryStuckInOneLogKeepsNoOtherLogWaiting) {
  ScopedWorkDir work;
  StuckTerminal terminal;
  ASSERT_FALSE(terminal.path.empty()) << "no pseudo-terminal";
  ASSERT_EQ(openAppendedLog(terminal.path), 0);
  ASSERT_EQ(openAppendedLog(work.file("appended.log")), 0);

  // Board 1's entry: far more than a terminal holds.
  std::atomic<bool> stuckDone{false};
  std::thread stuck([&] {
    writeLogEntryTo(terminal.path, wxString(std::string(1 << 20, 'x')), false);
    stuckDone = true;
  });
  ASSERT_TRUE(terminal.waitForBytes(10000)) << "the entry never reached the terminal";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(stuckDone.load()) << "the terminal took the whole entry; nothing was held up";

  // Boards 2 and 3, a log rewritten and one appended, meanwhile.
  std::future<void> others = std::async(std::launch::async, [&] {
    writeLogEntryTo(work.file("board2.log"), "Opening port /dev/ttyUSB1", false);
    writeLogEntryTo(work.file("appended.log"), "Opening port /dev/ttyUSB2", false);
  });
  const bool othersDone = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // Let the stuck entry out, whatever happened, so that the test ends.
  while (!stuckDone.load()) terminal.drainSome();
  stuck.join();
  others.wait();

  EXPECT_TRUE(othersDone) << "another board's log waited for the stuck one";
  EXPECT_EQ(crLfLines(readFile(work.file("board2.log"))).size(), 1u);
  EXPECT_EQ(crLfLines(readFile(work.file("appended.log"))).size(), 1u);
}

// Rewritten logs: every writer's entries kept, also when the same file is
// named two ways (relative to the working folder and by its full path).
TEST(LogLocks, WritersOfOneLogUnderTwoNamesLoseNoEntry) {
  ScopedWorkDir work;
  constexpr int kThreads = 6, kEntries = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&work, t] {
      const std::string name = t % 2 == 0 ? std::string("shared.log") : work.file("shared.log");
      for (int i = 0; i < kEntries; ++i)
        writeLogEntryTo(name, wxString::Format("writer %d entry %d", t, i), false);
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(crLfLines(readFile(work.file("shared.log"))).size(),
            static_cast<std::size_t>(kThreads * kEntries));
}

}  // namespace
