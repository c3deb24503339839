// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol's parser, the job names inside --jobs, and the control server
// on real sockets with a station that records what reached it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ControlServer.h"
#include "StationBookkeeping.h"
#include "TestFiles.h"

using nlohmann::json;

namespace {

// The lot, work order and operator a client sends: one line of UTF-8 text.
TEST(StationEntryText, TakesOneLineOfUtf8TextOf200BytesOrFewer) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"LOT-2027-01 A", true},
      {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\xA7", true},  // Müller € and a 4-byte sign
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"A\nB", false},
      {"A\rB", false},
      {"A\tB", false},
      {std::string("A\0B", 3), false},
      {"A\x7F", false},
      {"\xC3\x28", false},          // a lead byte without its follower
      {"\xC3", false},              // cut short at the end
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, isStationEntryText(c.text)) << c.text;
}

TEST(RequestParser, RefusesWhatIsNoRequestAndTakesEachKnownOne) {
  struct Case {
    std::string line;
    bool ok;
    std::string reason;  // a part of it
  };
  const std::vector<Case> cases = {
      {R"({"request":"hello","id":1})", true, ""},
      {R"({"request":"open","job":"a.toml"})", true, ""},
      {R"({"request":"set","lot":"L1","lot_size":24})", true, ""},
      {R"({"request":"tile","slot":3,"on":false})", true, ""},
      {"not json", false, "not JSON"},
      {"[1,2]", false, "JSON object"},
      {R"({"id":1})", false, "\"request\" string"},
      {R"({"request":5})", false, "\"request\" string"},
      {R"({"request":"shell","command":"rm -rf /"})", false, "Unknown request \"shell\""},
      {R"({"request":"auto","on":"yes"})", false, "\"on\" must be true or false"},
      {R"({"request":"tile","slot":1.5,"on":true})", false, "\"slot\" must be an integer"},
      {R"({"request":"set","lot_size":"24"})", false, "\"lot_size\" must be an integer"},
      {R"({"request":"open","job":["a"]})", false, "\"job\" must be a string"},
      {R"({"request":"start","id":[1]})", false, "\"id\""},
      {std::string(R"({"request":"start")") + '\0' + "}", false, "NUL"},
      {std::string(100, '['), false, "nests deeper"},
      {R"({"request":"status","s":"[[[[[[[[[[[[[[[[[[[[[[[["})", true, ""},
      {std::string(kMaxRequestLine + 1, ' '), false, "longer than 65536"},
  };
  for (const Case& c : cases) {
    json request;
    std::string reason;
    EXPECT_EQ(parseRequestLine(c.line, request, reason), c.ok) << c.line.substr(0, 80);
    if (!c.ok) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(ResolveJobName, KeepsEveryNameInsideTheJobsFolder) {
  ScopedWorkDir work;
  ASSERT_EQ(mkdir(work.file("jobs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(work.file("jobs/line").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(work.file("jobs/a.toml"), "image = \"x\"\n"));
  ASSERT_TRUE(writeFile(work.file("jobs/line/b.toml"), "image = \"x\"\n"));
  ASSERT_TRUE(writeFile(work.file("outside.toml"), "image = \"x\"\n"));
  ASSERT_EQ(symlink(work.file("outside.toml").c_str(), work.file("jobs/out.toml").c_str()), 0);
  ASSERT_EQ(symlink("a.toml", work.file("jobs/in.toml").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", work.file("jobs/passwd.toml").c_str()), 0);
  ASSERT_EQ(mkdir(work.file("jobs/dir.toml").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", work.file("jobs/etc").c_str()), 0);
  const std::string jobs = work.file("jobs");
  const std::vector<std::pair<std::string, std::string>> good = {
      {"a.toml", "/jobs/a.toml"},
      {"line/b.toml", "/jobs/line/b.toml"},
      {"./a.toml", "/jobs/a.toml"},
      {"in.toml", "/jobs/a.toml"}};
  for (const auto& g : good) {
    std::string path, error;
    ASSERT_TRUE(resolveJobName(jobs, g.first, path, error)) << g.first << ": " << error;
    EXPECT_EQ(path.substr(path.size() - g.second.size()), g.second);
  }
  for (const std::string& bad : std::vector<std::string>{
           "../outside.toml", "line/../../outside.toml", "out.toml", "passwd.toml",
           work.file("jobs/a.toml"), "/etc/passwd", "", "missing.toml", "dir.toml", "a.toml/..",
           "etc/passwd", "a.tom", std::string("a.toml\0x", 8)}) {
    std::string path, error;
    EXPECT_FALSE(resolveJobName(jobs, bad, path, error)) << bad << " gave " << path;
    EXPECT_FALSE(error.empty());
  }
  std::string path, error;
  EXPECT_FALSE(resolveJobName("", "a.toml", path, error));
  EXPECT_NE(error.find("--jobs"), std::string::npos);
}

// A station whose thread is this test's: posted calls wait until run().
struct FakeStation : StationControl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  std::vector<std::pair<std::string, json>> seen;
  json handleRequest(const std::string& name, const json& request) override {
    seen.emplace_back(name, request);
    return {{"ok", true}, {"name", name}};
  }
  void post(std::function<void()> call) {
    const std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
  // Runs the posted calls for up to `ms`.
  void run(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex);
    while (std::chrono::steady_clock::now() < end) {
      if (calls.empty()) {
        cv.wait_until(lock, end);
        continue;
      }
      auto call = std::move(calls.front());
      calls.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }
};

int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next line from `fd` within `ms`, "" when none came.
std::string lineFrom(int fd, std::string& buffer, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const std::size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

void sendText(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

class ControlServerTest : public testing::Test {
 protected:
  ScopedWorkDir work;
  FakeStation station;
  std::unique_ptr<ControlServer> server;
  ControlOptions options;
  void SetUp() override {
    options.socketPath = work.file("c.sock");
    options.jobsDir = work.path();
    server = std::make_unique<ControlServer>(
        station, [this](std::function<void()> call) { station.post(std::move(call)); });
  }
  // One request and its reply, the station's thread run meanwhile.
  json ask(int fd, std::string& buffer, const std::string& line) {
    sendText(fd, line + "\n");
    std::string reply;
    std::thread t([&] { reply = lineFrom(fd, buffer); });
    station.run(200);
    t.join();
    return json::parse(reply, nullptr, false);
  }
};

TEST_F(ControlServerTest, AnswersEachLineOnceWithItsIdAndReachesTheStationOnItsThread) {
  std::string error;
  ASSERT_TRUE(server->start(options, error)) << error;
  struct stat st;
  ASSERT_EQ(stat(options.socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const int fd = connectTo(options.socketPath);
  ASSERT_GE(fd, 0);
  std::string buffer;
  json hello = ask(fd, buffer, R"({"request":"hello","id":"h"})");
  EXPECT_EQ(hello["protocol"], kRemoteProtocol);
  EXPECT_EQ(hello["id"], "h");
  EXPECT_TRUE(station.seen.empty()) << "hello is the server's own";
  json refused = ask(fd, buffer, R"({"request":"nope","id":7})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["id"], 7);
  json started = ask(fd, buffer, R"({"request":"start","id":8})");
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["id"], 8);
  ASSERT_EQ(station.seen.size(), 1u);
  EXPECT_EQ(station.seen[0].first, "start");
  // "open" reaches the station with the checked path only.
  ASSERT_TRUE(writeFile(work.file("j.toml"), ""));
  ask(fd, buffer, R"({"request":"open","job":"j.toml"})");
  ASSERT_EQ(station.seen.size(), 2u);
  EXPECT_EQ(station.seen[1].second["path"].get<std::string>().substr(0, 1), "/");
  // Two lines in one write, each answered in order.
  sendText(fd, "{\"request\":\"status\",\"id\":1}\n{\"request\":\"stop\",\"id\":2}\n");
  station.run(300);
  EXPECT_EQ(json::parse(lineFrom(fd, buffer))["id"], 1);
  EXPECT_EQ(json::parse(lineFrom(fd, buffer))["id"], 2);
  close(fd);
  server->stop();
  EXPECT_NE(stat(options.socketPath.c_str(), &st), 0) << "the socket goes with the server";
}

TEST_F(ControlServerTest, EventsReachSubscribersOnlyAndAClientFarBehindIsDropped) {
  std::string error;
  ASSERT_TRUE(server->start(options, error)) << error;
  const int quick = connectTo(options.socketPath);
  const int slow = connectTo(options.socketPath);
  const int deaf = connectTo(options.socketPath);
  std::string qb, sb, db;
  ask(quick, qb, R"({"request":"subscribe"})");
  ask(slow, sb, R"({"request":"subscribe"})");
  // The slow one never reads: far behind, it goes; the quick one gets every event.
  const std::string pad(1000, 'x');
  std::atomic<bool> reading{true};
  long got = 0;
  std::thread reader([&] {
    while (reading || !qb.empty()) {
      if (lineFrom(quick, qb, 500).empty()) {
        if (!reading) break;
        continue;
      }
      ++got;
    }
  });
  const long events = 10000;
  for (long i = 0; i < events; ++i) server->publish({{"event", "stage"}, {"n", i}, {"pad", pad}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  reading = false;
  reader.join();
  EXPECT_EQ(got, events);
  // The slow client was cut off: reading its socket ends before all came.
  std::string rest;
  char buf[65536];
  ssize_t n;
  long bytes = 0;
  while ((n = recv(slow, buf, sizeof buf, 0)) > 0) bytes += n;
  EXPECT_LT(bytes, events * 1000L);
  pollfd p{deaf, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "no event for a client that did not subscribe";
  close(quick);
  close(slow);
  close(deaf);
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndALiveOneKept) {
  std::string error;
  // A file that is no socket stays.
  ASSERT_TRUE(writeFile(options.socketPath, "data"));
  EXPECT_FALSE(server->start(options, error));
  EXPECT_NE(error.find("no socket"), std::string::npos) << error;
  unlink(options.socketPath.c_str());
  // A socket nobody listens on is replaced.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", options.socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(server->start(options, error)) << error;
  // A second server on the live one is refused, and the first keeps it.
  FakeStation other;
  ControlServer second(other, [&](std::function<void()> c) { other.post(std::move(c)); });
  EXPECT_FALSE(second.start(options, error));
  EXPECT_NE(error.find("listens"), std::string::npos) << error;
  const int fd = connectTo(options.socketPath);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(ControlServerTest, TcpNeedsATokenFileOfModeSixHundredAndTheTokenFirst) {
  std::string error;
  options.listen = "127.0.0.1:0";
  EXPECT_FALSE(server->start(options, error));
  EXPECT_NE(error.find("--token-file"), std::string::npos) << error;
  options.tokenFile = work.file("token");
  ASSERT_TRUE(writeFile(options.tokenFile, "abcdefghijklmnopqrstuvwxyz\n"));
  chmod(options.tokenFile.c_str(), 0644);
  EXPECT_FALSE(server->start(options, error));
  EXPECT_NE(error.find("0644"), std::string::npos) << error;
  chmod(options.tokenFile.c_str(), 0600);
  ASSERT_TRUE(server->start(options, error)) << error;
  ASSERT_GT(server->tcpPort(), 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->tcpPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string buffer;
  EXPECT_EQ(ask(fd, buffer, R"({"request":"start"})")["ok"], false);
  EXPECT_EQ(ask(fd, buffer, R"({"request":"hello","token":"abcdefghijklmnopqrstuvwxy"})")["ok"],
            false);
  EXPECT_EQ(ask(fd, buffer, R"({"request":"hello","token":"abcdefghijklmnopqrstuvwxyzz"})")["ok"],
            false);
  EXPECT_TRUE(station.seen.empty());
  EXPECT_EQ(ask(fd, buffer, R"({"request":"hello","token":"abcdefghijklmnopqrstuvwxyz"})")["ok"],
            true);
  EXPECT_EQ(ask(fd, buffer, R"({"request":"start"})")["ok"], true);
  EXPECT_EQ(station.seen.size(), 1u);
  close(fd);
}

TEST_F(ControlServerTest, AClientGoneWithARequestPendingLeavesTheServerServing) {
  std::string error;
  ASSERT_TRUE(server->start(options, error)) << error;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(options.socketPath);
    sendText(fd, R"({"request":"start"})"
                 "\n");
    close(fd);
  }
  station.run(300);
  const int fd = connectTo(options.socketPath);
  std::string buffer;
  EXPECT_EQ(ask(fd, buffer, R"({"request":"status"})")["ok"], true);
  close(fd);
}

}  // namespace
