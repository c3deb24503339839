// SPDX-License-Identifier: GPL-3.0-or-later
// A station without a window on simulated adapters, driven through its
// remote control on a thread of its own as zelmprog serve drives it: the
// workers, the session's thread and the server's I/O thread together
// (also under ThreadSanitizer).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "AdapterSim.h"
#include "ControlServer.h"
#include "ImageChecksums.h"
#include "SessionControl.h"
#include "TestFiles.h"
#include "TestImages.h"

using nlohmann::json;

namespace {

class Served {
 public:
  explicit Served(const std::string& socket)
      : control([this](const json& e) { server.publish(e); }, nullptr),
        server(control, [this](std::function<void()> task) {
          const std::lock_guard<std::mutex> lock(mutex);
          tasks.push_back(std::move(task));
          cv.notify_one();
        }) {
    control.session().setWake([this] {
      const std::lock_guard<std::mutex> lock(mutex);
      poked = true;
      cv.notify_one();
    });
    options.socketPath = socket;
  }
  // Runs `task` on the station's thread.
  void post(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    cv.notify_one();
  }
  SessionControl& station() { return control; }
  ~Served() {
    server.stop();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      quit = true;
      cv.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
  bool start(const std::string& jobsDir, std::string& error) {
    options.jobsDir = jobsDir;
    if (!server.start(options, error)) return false;
    thread = std::thread([this] {
      for (;;) {
        std::deque<std::function<void()>> now;
        {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return quit || poked || !tasks.empty(); });
          if (quit) break;
          now.swap(tasks);
          poked = false;
        }
        for (auto& task : now) task();
        control.session().pickUp();
      }
      // As serve ends: every board stopped and its end taken.
      control.session().stop();
    });
    return true;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool poked = false, quit = false;
  SessionControl control;
  ControlServer server;
  ControlOptions options;
  std::thread thread;
};

struct Line {
  int fd = -1;
  std::string buffer;
  explicit Line(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = -1;
  }
  ~Line() {
    if (fd >= 0) close(fd);
  }
  json next(int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const std::size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return json();
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return json();
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The reply to `request`; the events meanwhile go to `events`.
  json ask(const json& request, std::vector<json>* events = nullptr) {
    const std::string text = request.dump() + "\n";
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    for (;;) {
      json j = next();
      if (j.is_null() || !j.contains("event")) return j;
      if (events) events->push_back(j);
    }
  }
  // Events until one named `name`, that one included.
  std::vector<json> until(const std::string& name, std::vector<json> events = {}) {
    for (const json& e : events)
      if (e["event"] == name) return events;
    for (;;) {
      json j = next();
      if (j.is_null()) return events;
      events.push_back(j);
      if (j.value("event", "") == name) return events;
    }
  }
};

TEST(StationSessionRemote, RunsALotOnSimulatedAdaptersAndCountsWhatTheEventsSay) {
  ScopedWorkDir work;
  ASSERT_TRUE(writeBytes(work.file("fw.bin"), randomBytes(300, 25)));
  ASSERT_TRUE(writeFile(
      work.file("job.toml"),
      "image = \"fw.bin\"\nimage_sha256 = \"" + fileSha256(work.file("fw.bin")).hex +
          "\"\nrecords = \"r.sqlite\"\nports = [\"sim:89S52\", \"sim:89S52\", \"sim:89S52\", "
          "\"sim:89S52\"]\n[serial]\nstart = 500\nat = 0x200\nsize = 2\n"));
  Served served(work.file("c.sock"));
  std::string error;
  ASSERT_TRUE(served.start(work.path(), error)) << error;
  Line client(work.file("c.sock"));
  ASSERT_GE(client.fd, 0);
  ASSERT_EQ(client.ask({{"request", "subscribe"}})["ok"], true);
  EXPECT_EQ(client.ask({{"request", "start"}})["ok"], false) << "no job yet";
  std::vector<json> events;
  ASSERT_EQ(client.ask({{"request", "open"}, {"job", "job.toml"}}, &events)["ok"], true);
  events = client.until("job_opened", events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["ports"].size(), 4u);
  ASSERT_EQ(client.ask({{"request", "set"}, {"lot", "A1"}, {"lot_size", 6}})["ok"], true);

  // Two starts of four boards: the lot of six ends in the second.
  std::vector<json> results;
  for (int round = 0; round < 2; ++round) {
    events.clear();
    ASSERT_EQ(client.ask({{"request", "start"}}, &events)["ok"], true) << round;
    // The workers are busy from the start's reply on.
    EXPECT_EQ(client.ask({{"request", "set"}, {"lot", "A2"}}, &events)["ok"], false)
        << "the lot's entries are fixed while boards run";
    events = client.until(round == 0 ? "run_ended" : "lot_complete", events);
    for (const json& e : events)
      if (e["event"] == "result") results.push_back(e);
  }
  long passed = 0, stopped = 0;
  std::set<std::string> numbers;
  for (const json& e : results) {
    if (e["result"] == "pass") {
      ++passed;
      numbers.insert(e["serial_number"].get<std::string>());
      EXPECT_EQ(e["lot"], "A1");
      EXPECT_EQ(e["crc32"].get<std::string>().size(), 8u);
    }
    if (e["result"] == "stopped") ++stopped;
  }
  EXPECT_EQ(passed, 6);
  EXPECT_EQ(numbers.size(), 6u);
  const json status = client.ask({{"request", "status"}});
  EXPECT_EQ(status["lot"]["passed"], 6);
  EXPECT_EQ(status["lot"]["complete"], true);
  EXPECT_EQ(status["counters"]["passed"], 6);
  EXPECT_EQ(status["counters"]["total"], static_cast<long>(results.size()));
  EXPECT_EQ(client.ask({{"request", "start"}})["ok"], false) << "the lot is complete";
  // An entry is one line of text, as the window takes it: records and the
  // report's CSV keep it as it is.
  for (const std::string& bad :
       {std::string("A2\nA3"), std::string("A2\tx"), std::string(201, 'L')}) {
    const json reply = client.ask({{"request", "set"}, {"lot", bad}});
    EXPECT_EQ(reply["ok"], false) << bad;
  }
  EXPECT_EQ(client.ask({{"request", "status"}})["lot"]["lot"], "A1")
      << "a refused set changes nothing";
  EXPECT_EQ(client.ask({{"request", "set"}, {"lot", "A2"}})["ok"], true);
  EXPECT_EQ(client.ask({{"request", "tile"}, {"slot", 9}, {"on", false}})["ok"], false);
  EXPECT_EQ(client.ask({{"request", "tile"}, {"slot", 2}, {"on", false}})["ok"], true);
  EXPECT_EQ(client.ask({{"request", "reset"}})["counters"]["total"], 0);
}

TEST(StationSessionRemote, AJobWithoutPortsTakesAnAdapterPluggedInAndLetsItGo) {
  ScopedWorkDir work;
  ASSERT_TRUE(writeBytes(work.file("fw.bin"), randomBytes(200, 7)));
  ASSERT_TRUE(writeFile(work.file("any.toml"), "image = \"fw.bin\"\nimage_sha256 = \"" +
                                                   fileSha256(work.file("fw.bin")).hex +
                                                   "\"\nrecords = \"r.sqlite\"\n"));
  Served served(work.file("c.sock"));
  std::string error;
  ASSERT_TRUE(served.start(work.path(), error)) << error;
  Line client(work.file("c.sock"));
  ASSERT_EQ(client.ask({{"request", "subscribe"}})["ok"], true);
  ASSERT_EQ(client.ask({{"request", "open"}, {"job", "any.toml"}})["ok"], true);
  // The adapters of this machine stay out of it.
  const json found = client.ask({{"request", "status"}});
  for (const json& t : found["tiles"])
    client.ask({{"request", "tile"}, {"slot", t["slot"]}, {"on", false}});
  ASSERT_EQ(client.ask({{"request", "auto"}, {"on", true}})["ok"], false) << "no tile is on";

  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const std::string port = sim.slavePath();
  served.post([&served, port] {
    served.station().session().injectPortEvent({PortEvent::Added, port, "FT-REMOTE-1"});
  });
  std::vector<json> events = client.until("adapter_plugged");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["port"], port);
  EXPECT_EQ(events.back()["adapter_serial"], "FT-REMOTE-1");
  // The new tile is programmed in Auto, its adapter's serial in the result.
  ASSERT_EQ(client.ask({{"request", "auto"}, {"on", true}}, &events)["ok"], true);
  events = client.until("result", events);
  ASSERT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["port"], port);
  EXPECT_EQ(events.back()["adapter_serial"], "FT-REMOTE-1");
  EXPECT_EQ(events.back()["result"], "pass");

  // Pulled out: the tile's board ends and the tile goes.
  served.post([&served, port] {
    served.station().session().injectPortEvent({PortEvent::Removed, port, "FT-REMOTE-1"});
  });
  events = client.until("adapter_unplugged");
  ASSERT_FALSE(events.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = true;
    const json status = client.ask({{"request", "status"}});
    for (const json& t : status["tiles"])
      if (t["port"] == port) gone = false;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the unplugged adapter's tile stayed";
  client.ask({{"request", "stop"}});
}

}  // namespace
