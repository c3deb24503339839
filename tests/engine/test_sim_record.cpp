// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated adapter's record over a long run: many thousand exchanges on
// the pseudo-terminal leave it no larger than its bound, and the count of
// commands still covers them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "AdapterSim.h"
#include "TestTermios.h"

using zelmsim::AdapterSim;
using zelmsim::ChipKind;

namespace {

// The program's end of the pty, raw, with a reader that takes every reply
// away as it comes, so that the adapter never waits to send.
class BusyPort {
 public:
  explicit BusyPort(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    setRawMode(fd);
    reader = std::thread([this] {
      char buf[4096];
      while (!done.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1 && read(fd, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~BusyPort() {
    done = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  bool ok() const { return fd >= 0; }

  // `command` `times` times, written in chunks without waiting for replies.
  bool sendMany(const std::string& command, std::size_t times) {
    std::string chunk;
    for (int i = 0; i < 256; ++i) chunk += command;
    std::size_t left = times;
    while (left > 0) {
      const std::size_t n = std::min<std::size_t>(left, 256) * command.size();
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = write(fd, chunk.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
      }
      left -= n / command.size();
    }
    return true;
  }

 private:
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread reader;
};

TEST(AdapterSimRecord, DefaultRecordStaysBoundedOverAnyNumberOfExchanges) {
  AdapterSim sim(ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  BusyPort port(sim.slavePath());
  ASSERT_TRUE(port.ok());

  const std::size_t limit = AdapterSim::kDefaultRecordLimit;
  EXPECT_EQ(sim.recordLimit(), limit);
  const std::size_t total = 3 * limit + 7;
  ASSERT_TRUE(port.sendMany("g", total - 1));
  ASSERT_TRUE(port.sendMany("p", 1));
  ASSERT_TRUE(sim.waitForCommands(total, 120000)) << sim.commandCount() << " of " << total;

  EXPECT_EQ(sim.commandCount(), total);
  const std::vector<zelmsim::Exchange> kept = sim.exchanges();
  ASSERT_EQ(kept.size(), limit);
  // The newest ones stay.
  EXPECT_EQ(kept.back().command, "p");
  EXPECT_EQ(kept.back().reply, "1\r");
  EXPECT_EQ(kept.front().command, "g");
  EXPECT_EQ(sim.commands().size(), limit);
  EXPECT_LE(sim.received().size(), limit * AdapterSim::kRecordBytesPerExchange);
  EXPECT_EQ(sim.received().back(), 'p');
  EXPECT_LE(sim.sent().size(), limit * AdapterSim::kRecordBytesPerExchange);
}

TEST(AdapterSimRecord, ByteRecordsKeepTheirLastBytesOnly) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setRecordLimit(100);
  ASSERT_TRUE(sim.start());
  BusyPort port(sim.slavePath());
  ASSERT_TRUE(port.ok());

  // Eleven bytes each: far more bytes than exchanges.
  const std::string word = "c671088640c";
  const std::size_t total = 20000;
  ASSERT_TRUE(port.sendMany(word, total));
  ASSERT_TRUE(port.sendMany("x", 3));  // strays, for the record of ignored bytes
  ASSERT_TRUE(port.sendMany("p", 1));
  ASSERT_TRUE(sim.waitForCommands(total + 1, 120000)) << sim.commandCount();

  const std::size_t bytes = 100 * AdapterSim::kRecordBytesPerExchange;
  const std::string received = sim.received();
  ASSERT_EQ(received.size(), bytes);
  EXPECT_EQ(received.substr(bytes - 4), "xxxp");
  EXPECT_EQ(received.substr(bytes - 4 - word.size(), word.size()), word);
  EXPECT_EQ(sim.ignored(), "xxx");
  // Replies may still be on their way out when the last command is in.
  for (int i = 0; i < 1000 && sim.sent().size() < bytes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim.sent().size(), bytes);
  EXPECT_EQ(sim.exchanges().size(), 100u);
  EXPECT_EQ(sim.commandCount(), total + 1);

  // A lower limit takes effect at once; clearing starts the count over.
  sim.setRecordLimit(10);
  EXPECT_EQ(sim.commands().size(), 10u);
  EXPECT_EQ(sim.received().size(), 10 * AdapterSim::kRecordBytesPerExchange);
  sim.clearRecording();
  EXPECT_EQ(sim.commandCount(), 0u);
  EXPECT_TRUE(sim.commands().empty());
}

TEST(AdapterSimRecord, LimitZeroRecordsNothingButCountsEveryCommand) {
  AdapterSim sim(ChipKind::AT89S52);
  sim.setRecordLimit(0);
  ASSERT_TRUE(sim.start());
  BusyPort port(sim.slavePath());
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(port.sendMany("g", 5000));
  ASSERT_TRUE(sim.waitForCommands(5000, 120000)) << sim.commandCount();
  EXPECT_EQ(sim.commandCount(), 5000u);
  EXPECT_TRUE(sim.exchanges().empty());
  EXPECT_EQ(sim.received(), "");
  EXPECT_EQ(sim.sent(), "");
  EXPECT_EQ(sim.flash()[0], 0xFF) << "the chip still answers and acts";
}

}  // namespace
