// SPDX-License-Identifier: GPL-3.0-or-later
// The remote control: a station without a window (the session, the control
// server and its loop, as zelmprog serve runs them) and a client on its
// Unix socket in this process. A board's result reaches the client within
// 50 ms of the board's end; an idle station's CPU over 10 s is near 0; eight
// paced boards take at most 1.05 times one board's time.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "BenchSupport.h"
#include "ControlServer.h"
#include "ImageChecksums.h"
#include "StationEvents.h"
#include "StationSession.h"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr double kLatencyTargetMs = 50;
constexpr double kWallTarget = 1.05;
constexpr double kIdleCpuTarget = 0.05;  // seconds over 10 s

double processCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The station as zelmprog serve runs it: its thread sleeps until a task or a
// worker's change.
class Station : public StationControl {
 public:
  explicit Station(const std::string& socket) : session(listener()), server(*this, poster()) {
    session.setWake([this] {
      const std::lock_guard<std::mutex> lock(mutex);
      poked = true;
      cv.notify_one();
    });
    options.socketPath = socket;
  }
  ~Station() {
    server.stop();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      quit = true;
      cv.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
  bool start(const std::string& job, std::string& error) {
    if (!session.openJob(job, error)) return false;
    if (!server.start(options, error)) return false;
    thread = std::thread([this] { loop(); });
    return true;
  }
  json handleRequest(const std::string& name, const json&) override {
    std::string error;
    if (name == "start" && !session.start(false, error)) return {{"ok", false}, {"reason", error}};
    return {{"ok", true}};
  }
  // The boards' ends, in the order they came, by slot.
  std::map<int, std::deque<Clock::time_point>> ends;
  std::mutex endsMutex;

 private:
  SessionListener listener() {
    SessionListener l;
    l.result = [this](const SessionTile& t, const BoardOutcome& outcome) {
      {
        const std::lock_guard<std::mutex> lock(endsMutex);
        ends[t.worker->slotNumber()].push_back(outcome.ended);
      }
      server.publish(
          resultEvent(t.worker->slotNumber(), t.worker->port(), t.worker->serial(), outcome));
    };
    return l;
  }
  ControlServer::Post poster() {
    return [this](std::function<void()> task) {
      const std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(task));
      cv.notify_one();
    };
  }
  void loop() {
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return quit || poked || !tasks.empty(); });
        if (quit) return;
        now.swap(tasks);
        poked = false;
      }
      for (auto& task : now) task();
      session.pickUp();
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool poked = false, quit = false;
  StationSession session;
  ControlServer server;
  ControlOptions options;
  std::thread thread;
};

struct Client {
  int fd = -1;
  std::string buffer;
  explicit Client(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next line within `seconds`, parsed; null when none came.
  json next(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const std::size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        return j;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return json();
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return json();
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
};

struct Lot {
  bool ok = false;
  double wall = 0;
  long passed = 0;
  std::vector<double> latencyMs;
};

// `rounds` starts on every port of the job, each waited for; the latency of
// every result from its board's end to this client.
Lot runLot(const ScopedWorkDir& work, const std::string& name,
           const std::vector<std::string>& ports, int rounds) {
  Lot lot;
  const std::string image = work.file("image.bin");
  std::string list;
  for (const std::string& p : ports) list += (list.empty() ? "\"" : ", \"") + p + "\"";
  writeFile(work.file(name + ".toml"), "image = \"image.bin\"\nimage_sha256 = \"" +
                                           fileSha256(image).hex + "\"\nrecords = \"" + name +
                                           ".sqlite\"\nports = [" + list + "]\n");
  Station station(work.file(name + ".sock"));
  std::string error;
  if (!station.start(work.file(name + ".toml"), error)) {
    std::printf("%s\n", error.c_str());
    return lot;
  }
  Client client(work.file(name + ".sock"));
  client.send(R"({"request":"subscribe"})");
  client.next(5);
  const double wall0 = bench::wallSeconds();
  for (int round = 0; round < rounds; ++round) {
    // A worker hands its result over just before it is idle: a start at once
    // may find a tile still busy, and is asked again.
    for (int tries = 0;; ++tries) {
      client.send(R"({"request":"start"})");
      json reply;
      do {
        reply = client.next(10);
      } while (reply.contains("event"));
      if (reply.value("ok", false)) break;
      if (tries == 200) {
        std::printf("start refused: %s\n", reply.dump().c_str());
        return lot;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t results = 0;
    while (results < ports.size()) {
      const json message = client.next(600);
      if (message.is_null()) return lot;
      if (message.value("event", "") != "result") continue;
      const Clock::time_point now = Clock::now();
      ++results;
      if (message["result"] == "pass") ++lot.passed;
      const std::lock_guard<std::mutex> lock(station.endsMutex);
      auto& ends = station.ends[message["slot"].get<int>()];
      if (ends.empty()) continue;
      lot.latencyMs.push_back(
          std::chrono::duration<double, std::milli>(now - ends.front()).count());
      ends.pop_front();
    }
  }
  lot.wall = bench::wallSeconds() - wall0;
  lot.ok = true;
  return lot;
}

}  // namespace

int main(int argc, char** argv) {
  wxInitializer initializer;
  const std::string simProgram = bench::simProgram(argc, argv);
  const std::size_t size = bench::sizeArgument(argc, argv, 1024);
  const char* const latencyName = "remote: a result from the board's end to the client (max)";
  const char* const idleName = "remote: idle station's CPU over 10 s";
  const char* const wallName = "remote: 8 paced boards, wall / one board's";
  ScopedWorkDir work;
  writeBytes(work.file("image.bin"), randomBytes(size, 0x2025));

  // Unpaced: many results, for the latency.
  const std::vector<std::string> sims(8, "sim:89S52");
  const Lot quick = runLot(work, "quick", sims, 10);

  std::vector<std::unique_ptr<SimProgram>> programs;
  std::vector<std::string> devices;
  for (int i = 0; i < 8; ++i) {
    programs.push_back(std::make_unique<SimProgram>());
    std::string error;
    if (!programs.back()->startProgram(simProgram, {"--chip", "89S52", "--paced"}, {}, &error)) {
      std::printf("%s\n", error.c_str());
      bench::printResult(wallName, "not run", "<= 1.05", false);
      return 0;
    }
    devices.push_back("/dev/" + programs.back()->portName());
  }
  const Lot one = runLot(work, "one", {devices[0]}, 1);
  const Lot eight = runLot(work, "eight", devices, 1);

  std::vector<double> latencies = quick.latencyMs;
  latencies.insert(latencies.end(), one.latencyMs.begin(), one.latencyMs.end());
  latencies.insert(latencies.end(), eight.latencyMs.begin(), eight.latencyMs.end());
  const bool ran =
      quick.ok && one.ok && eight.ok && quick.passed == 80 && one.passed == 1 && eight.passed == 8;
  std::printf(
      "%zu results; unpaced 80 boards in %.2f s; paced %zu bytes: one board %.2f s, "
      "eight %.2f s\n",
      latencies.size(), quick.wall, size, one.wall, eight.wall);
  const double worst = latencies.empty() ? 1e9 : bench::maximum(latencies);
  bench::printResult(
      latencyName,
      bench::format("%.2f ms (median %.2f ms, %zu results)", worst,
                    latencies.empty() ? 0 : bench::median(latencies), latencies.size()),
      "<= 50 ms", ran && worst <= kLatencyTargetMs);
  const double ratio = one.wall > 0 ? eight.wall / one.wall : 0;
  bench::printResult(wallName, bench::format("%.3f (%.2f s / %.2f s)", ratio, eight.wall, one.wall),
                     "<= 1.05", ran && ratio <= kWallTarget);

  // Idle: a station with its job open, its socket listening, a client
  // subscribed, and no board.
  {
    Station station(work.file("idle.sock"));
    std::string error;
    const bool started = station.start(work.file("eight.toml"), error);
    Client client(work.file("idle.sock"));
    client.send(R"({"request":"subscribe"})");
    client.next(5);
    const double cpu0 = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle = processCpuSeconds() - cpu0;
    bench::printResult(idleName, bench::format("%.4f s", idle), "<= 0.05 s",
                       started && idle <= kIdleCpuTarget);
  }
  return 0;
}
