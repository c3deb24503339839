// SPDX-License-Identifier: GPL-3.0-or-later
// The station window driven from outside over its control socket: the
// requests do what the window's buttons do, the tiles show what the events
// say, and a client's mistakes or going away change nothing else.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "FileIo.h"
#include "ImageChecksums.h"
#include "PrivateDisplay.h"
#include "StationRemote.h"
#include "StationTest.h"
#include "WindowTest.h"

using nlohmann::json;

namespace {

// One client on the Unix socket. The window answers on its own thread,
// which is this test's: every wait pumps the window's events.
class LineClient {
 public:
  ~LineClient() { drop(); }
  bool connectTo(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connectTcp(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
  }
  // Goes without a word, as a killed client does.
  void drop() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void sendLine(const std::string& line) {
    const std::string all = line + "\n";
    ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  }
  // The reply to `request`; the events that come meanwhile are kept.
  json ask(const json& request) {
    sendLine(request.dump());
    return reply();
  }
  json reply(int guardMs = 10000) {
    json found;
    pumpUntil(
        [&] {
          readSome();
          for (auto it = pending.begin(); it != pending.end(); ++it)
            if (!it->contains("event")) {
              found = *it;
              pending.erase(it);
              return true;
            }
          return false;
        },
        guardMs);
    return found;
  }
  // Pumps until `done` holds over the events received.
  bool waitEvents(const std::function<bool(const std::vector<json>&)>& done, int guardMs = 60000) {
    return pumpUntil(
        [&] {
          readSome();
          for (auto it = pending.begin(); it != pending.end();)
            if (it->contains("event")) {
              events.push_back(*it);
              it = pending.erase(it);
            } else {
              ++it;
            }
          return done(events);
        },
        guardMs);
  }
  std::vector<json> named(const std::string& event) const {
    std::vector<json> out;
    for (const json& e : events)
      if (e.value("event", "") == event) out.push_back(e);
    return out;
  }
  std::vector<json> events;

 private:
  void readSome() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      pending.push_back(json::parse(partial.substr(0, end), nullptr, false));
      partial.erase(0, end + 1);
    }
  }
  int fd = -1;
  std::string partial;
  std::vector<json> pending;
};

class StationRemoteTest : public StationTest {
 protected:
  // jobs/line.toml on `ports`, its image beside it; outside.toml next to
  // the jobs folder and a link to it inside.
  void writeJobs(const std::vector<std::string>& ports) {
    ASSERT_EQ(mkdir(work->file("jobs").c_str(), 0700), 0);
    writeBytes(work->file("jobs/fw.bin"), patternBytes(300));
    std::string list;
    for (const std::string& p : ports) list += (list.empty() ? "\"" : ", \"") + p + "\"";
    const std::string job = "image = \"fw.bin\"\nimage_sha256 = \"" +
                            fileSha256(work->file("jobs/fw.bin")).hex +
                            "\"\nrecords = \"r.sqlite\"\nports = [" + list + "]\n";
    writeFile(work->file("jobs/line.toml"), job);
    writeFile(work->file("outside.toml"), "image = \"jobs/fw.bin\"\nports = [\"sim:89S52\"]\n");
    ASSERT_EQ(symlink(work->file("outside.toml").c_str(), work->file("jobs/escape.toml").c_str()),
              0);
  }
  void listen(ControlOptions options = ControlOptions()) {
    auto remote = std::make_unique<StationRemote>(*frame);
    options.socketPath = work->file("control.sock");
    options.jobsDir = work->file("jobs");
    std::string error;
    ASSERT_TRUE(remote->start(options, error)) << error;
    frame->setListener(std::move(remote));
  }
  void connect(LineClient& client) {
    ASSERT_TRUE(client.connectTo(work->file("control.sock")));
    const json hello = client.ask({{"request", "hello"}});
    ASSERT_TRUE(hello.value("ok", false)) << hello.dump();
    const json subscribed = client.ask({{"request", "subscribe"}});
    ASSERT_TRUE(subscribed.value("ok", false)) << subscribed.dump();
  }
  std::string tileResult(std::size_t i) {
    const std::string shown = result(i);
    return shown == "PASS"      ? "pass"
           : shown == "FAIL"    ? "fail"
           : shown == "STOPPED" ? "stopped"
                                : "";
  }
};

TEST_F(StationRemoteTest, AClientOpensAJobStartsBoardsAndTheTilesShowWhatTheEventsSay) {
  // Five good boards and an adapter with no chip in its socket.
  writeJobs({"sim:89S52", "sim:89S52", "sim:89S52", "sim:none", "sim:89S52", "sim:89S52"});
  build();
  listen();
  LineClient client;
  connect(client);

  // A job outside the jobs folder, by a path or a link, is refused; nothing opens.
  for (const char* name : {"../outside.toml", "escape.toml", "/etc/passwd", "nothere.toml"}) {
    const json reply = client.ask({{"request", "open"}, {"job", name}, {"id", 7}});
    EXPECT_FALSE(reply.value("ok", true)) << name;
    EXPECT_FALSE(reply.value("reason", "").empty()) << name;
  }
  EXPECT_FALSE(frame->startButton->IsEnabled());
  // A malformed line has its error reply, and the connection goes on.
  client.sendLine("{\"request\": \"start\"");
  const json malformed = client.reply();
  EXPECT_FALSE(malformed.value("ok", true)) << malformed.dump();
  EXPECT_FALSE(malformed.value("reason", "").empty());
  // Start with no job: the window's own refusal.
  const json early = client.ask({{"request", "start"}});
  EXPECT_FALSE(early.value("ok", true));
  EXPECT_EQ(early.value("reason", ""), "Load an image first");

  const json opened = client.ask({{"request", "open"}, {"job", "line.toml"}, {"id", "o1"}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  EXPECT_EQ(opened.value("id", ""), "o1");
  ASSERT_EQ(frame->tileCount(), 6u);
  ASSERT_TRUE(client.waitEvents([](const std::vector<json>& e) {
    for (const json& x : e)
      if (x.value("event", "") == "job_opened") return true;
    return false;
  }));
  EXPECT_EQ(client.named("job_opened").at(0).value("job", ""), work->file("jobs/line.toml"));
  EXPECT_NE(utf8(frame->jobLabel->GetLabel()).find("line.toml"), std::string::npos);

  const json set =
      client.ask({{"request", "set"}, {"lot", "L-7"}, {"work_order", "WO1"}, {"operator", "ann"}});
  ASSERT_TRUE(set.value("ok", false)) << set.dump();
  EXPECT_EQ(utf8(frame->lotText->GetValue()), "L-7");
  EXPECT_FALSE(client.ask({{"request", "set"}, {"lot", "two\nlines"}}).value("ok", true));
  EXPECT_EQ(utf8(frame->lotText->GetValue()), "L-7");

  const json started = client.ask({{"request", "start"}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(client.waitEvents([](const std::vector<json>& e) {
    int results = 0;
    for (const json& x : e) results += x.value("event", "") == "result";
    return results == 6;
  })) << client.events.size()
      << " events";
  ASSERT_TRUE(waitIdle());
  // The run's end, once every tile is idle again.
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return !client.named("run_ended").empty(); }, 10000));
  EXPECT_FALSE(client.named("run_ended")[0].value("stopped", true));
  EXPECT_EQ(client.named("run_ended")[0]["run"].value("total", 0), 6);
  EXPECT_EQ(client.named("run_ended")[0]["run"].value("failed", 0), 1);

  // Each slot started once and ended once; its tile shows its event.
  std::map<int, json> bySlot;
  for (const json& r : client.named("result")) bySlot[r.value("slot", 0)] = r;
  ASSERT_EQ(bySlot.size(), 6u);
  std::map<int, int> starts;
  for (const json& s : client.named("board_started")) ++starts[s.value("slot", 0)];
  for (std::size_t i = 0; i < frame->tileCount(); ++i) {
    const int slot = frame->tile(i)->slot();
    ASSERT_TRUE(bySlot.count(slot)) << slot;
    const json& r = bySlot[slot];
    EXPECT_EQ(starts[slot], 1) << slot;
    EXPECT_EQ(r.value("result", ""), tileResult(i)) << slot;
    EXPECT_EQ(r.value("result", ""), r.value("port", "") == "sim:none" ? "fail" : "pass") << slot;
    EXPECT_EQ(r.value("lot", ""), "L-7");
    if (r.value("result", "") == "fail") {
      EXPECT_FALSE(r.value("reason", "").empty());
      EXPECT_NE(reason(i).find(r.value("reason", "")), std::string::npos) << reason(i);
      EXPECT_NE(r.value("exit_code", 0), 0);
    } else {
      EXPECT_EQ(r.value("chip", ""), "89S52");
      EXPECT_EQ(r.value("crc32", "").size(), 8u);
    }
  }
  // The counters, as the window counts them.
  const json status = client.ask({{"request", "status"}});
  ASSERT_TRUE(status.value("ok", false));
  EXPECT_EQ(status["counters"].value("total", 0), 6);
  EXPECT_EQ(status["counters"].value("passed", 0), 5);
  EXPECT_EQ(status["counters"].value("failed", 0), 1);
  EXPECT_EQ(frame->counts().passed, 5);
  EXPECT_EQ(frame->counts().failed, 1);
  ASSERT_EQ(status["tiles"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const json& t = status["tiles"][i];
    EXPECT_EQ(t.value("result", ""), bySlot[t.value("slot", 0)].value("result", ""));
    EXPECT_EQ(t.value("state", ""), "idle");
  }
  EXPECT_EQ(status["lot"].value("lot", ""), "L-7");
  EXPECT_EQ(status["job"].value("file", ""), work->file("jobs/line.toml"));

  // Retry failed starts the failed tile only; a tile switched off takes no part.
  const json off =
      client.ask({{"request", "tile"}, {"slot", frame->tile(0)->slot()}, {"on", false}});
  EXPECT_TRUE(off.value("ok", false)) << off.dump();
  EXPECT_FALSE(frame->tile(0)->isOn());
  EXPECT_FALSE(client.ask({{"request", "tile"}, {"slot", 99}, {"on", false}}).value("ok", true));
  const std::size_t before = client.named("result").size();
  const json retry = client.ask({{"request", "retry"}});
  ASSERT_TRUE(retry.value("ok", false)) << retry.dump();
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return client.named("result").size() == before + 1; }));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(client.named("result").back().value("port", ""), "sim:none");
  EXPECT_EQ(frame->counts().total, 7);

  const json reset = client.ask({{"request", "reset"}});
  EXPECT_TRUE(reset.value("ok", false));
  EXPECT_EQ(frame->counts().total, 0);
}

TEST_F(StationRemoteTest, AClientThatGoesAwayMidRunStopsNothing) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  // Adapters at the wire's pace: the boards are still at work when the client goes.
  for (int i = 0; i < 4; ++i) addPty(true);
  loadImage(64);
  listen();
  LineClient watcher, leaver;
  connect(watcher);
  connect(leaver);
  ASSERT_TRUE(leaver.ask({{"request", "start"}}).value("ok", false));
  ASSERT_TRUE(watcher.waitEvents(
      [&](const std::vector<json>&) { return watcher.named("board_started").size() == 4; }));
  // Gone mid-run and mid-line, as a killed client goes.
  leaver.sendLine("{\"request\": \"sta");
  leaver.drop();
  EXPECT_TRUE(frame->anyBusy());
  ASSERT_TRUE(watcher.waitEvents(
      [&](const std::vector<json>&) { return watcher.named("result").size() == 4; }));
  ASSERT_TRUE(waitIdle());
  for (const json& r : watcher.named("result"))
    EXPECT_EQ(r.value("result", ""), "pass") << r.dump();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result(first + i), "PASS");
  EXPECT_EQ(frame->counts().stopped, 0);
  // Stages as serve tells them: at a change of stage and each tenth of one.
  ASSERT_FALSE(watcher.named("stage").empty());
  std::map<int, std::pair<std::string, long>> lastTold;
  for (const json& e : watcher.named("stage")) {
    const long total = e.value("total", 0L);
    const long tenth = total ? e.value("done", 0L) * 10 / total : 0;
    auto& last = lastTold[e.value("slot", 0)];
    if (last.first == e.value("stage", "")) {
      EXPECT_GT(tenth, last.second) << e.dump();
    }
    last = {e.value("stage", ""), tenth};
  }
  // The one still there is served as before.
  EXPECT_TRUE(watcher.ask({{"request", "status"}}).value("ok", false));
}

TEST_F(StationRemoteTest, AnOperatorsWindowOpensNoOtherJobFromOutside) {
  writeJobs({"sim:89S52", "sim:89S52"});
  build(work->file("jobs/line.toml"));
  ASSERT_TRUE(frame->operatorMode());
  listen();
  LineClient client;
  connect(client);
  const json open = client.ask({{"request", "open"}, {"job", "line.toml"}});
  EXPECT_FALSE(open.value("ok", true));
  EXPECT_THAT(open.value("reason", ""), testing::HasSubstr("operator mode"));
  // What the operator may do, a client may: the lot, Start.
  ASSERT_TRUE(client.ask({{"request", "set"}, {"lot", "L2"}, {"lot_size", 2}}).value("ok", false));
  EXPECT_EQ(utf8(frame->lotSizeText->GetValue()), "2");
  ASSERT_TRUE(client.ask({{"request", "auto"}, {"on", true}}).value("ok", false));
  // Auto with a lot of 2: the lot completes and Auto ends.
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return !client.named("lot_complete").empty(); }));
  const json lot = client.named("lot_complete").at(0);
  // The lot's end stopped the run, as serve says it.
  ASSERT_FALSE(client.named("run_ended").empty());
  EXPECT_TRUE(client.named("run_ended")[0].value("stopped", false));
  EXPECT_EQ(lot.value("lot", ""), "L2");
  EXPECT_EQ(lot.value("passed", 0), 2);
  ASSERT_TRUE(waitIdle());
  // While boards run, the lot's entries are the window's as they are locked.
  EXPECT_THAT(label(frame->statusText), testing::HasSubstr("Lot complete: 2 passed"));
}

// The real program, as a line controller starts it.
class StationRemoteProgram : public testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display";
    displayName = display;
    for (const char* folder : {"a", "b", "c", "jobs"}) mkdir(work.file(folder).c_str(), 0700);
    writeBytes(work.file("jobs/fw.bin"), patternBytes(200));
    writeFile(work.file("jobs/line.toml"),
              "image = \"fw.bin\"\nimage_sha256 = \"" + fileSha256(work.file("jobs/fw.bin")).hex +
                  "\"\nports = [\"sim:89S52\", \"sim:none\", \"sim:89S52\", \"sim:89S52\"]\n");
  }
  // In folder `in` (each window its own: one window a folder).
  bool start(ChildProcess& program, const std::string& in, const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer"};
    all.insert(all.end(), args.begin(), args.end());
    return program.start(all, work.file(in), displayName, work.file(in + "/out"),
                         work.file(in + "/err"),
                         {"HOME=" + work.file(in), "XDG_DATA_HOME=" + work.file(in + "/data"),
                          "XDG_RUNTIME_DIR=" + work.file(in)});
  }
  // Waits for `text` on the program's standard error.
  bool saysOnStderr(ChildProcess& program, const std::string& in, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(work.file(in + "/err")).find(text) != std::string::npos) return true;
      if (!program.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return readFile(work.file(in + "/err")).find(text) != std::string::npos;
  }
  bool connectWhenUp(LineClient& client, ChildProcess& program) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && program.running()) {
      if (client.connectTo(work.file("control.sock"))) return true;
      client.drop();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  ScopedWorkDir work;
  std::string displayName;
};

TEST_F(StationRemoteProgram, TheRemoteOptionsAreTheStationWindowsOnly) {
  const std::string sock = work.file("control.sock");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--control", sock}, "--control is for the station window"},
      {{"--jobs", work.file("jobs"), "some.hex"}, "--jobs is for the station window"},
      {{"--station", "--jobs", work.file("jobs")}, "--jobs needs --control PATH or --listen"},
      {{"--station", "--control"}, "--control needs a value"},
  };
  for (const Case& c : cases) {
    ChildProcess program;
    ASSERT_TRUE(start(program, "a", c.args));
    ASSERT_TRUE(program.waitEnd(30000)) << c.says << ": a window started";
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 1) << c.says;
    EXPECT_THAT(readFile(work.file("a/err")), testing::HasSubstr(c.says));
  }
  EXPECT_FALSE(fileExists(sock));
}

TEST_F(StationRemoteProgram, TheWindowIsDrivenAsServeIsAndASecondOneSaysItCannotListen) {
  ChildProcess station;
  ASSERT_TRUE(
      start(station, "a", {"--station", "--control", "../control.sock", "--jobs", "../jobs"}));
  LineClient client;
  ASSERT_TRUE(connectWhenUp(client, station)) << readFile(work.file("a/err"));
  EXPECT_EQ(client.ask({{"request", "hello"}}).value("protocol", 0), kRemoteProtocol);
  ASSERT_TRUE(client.ask({{"request", "subscribe"}}).value("ok", false));
  const json opened = client.ask({{"request", "open"}, {"job", "line.toml"}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  ASSERT_TRUE(client.ask({{"request", "start"}}).value("ok", false));
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return client.named("result").size() == 4; }));
  int passed = 0;
  for (const json& r : client.named("result")) passed += r.value("result", "") == "pass";
  EXPECT_EQ(passed, 3);
  // The window's tiles, as status reads them, say the same.
  json status;
  ASSERT_TRUE(pumpUntil(
      [&] {
        status = client.ask({{"request", "status"}});
        return status.value("counters", json::object()).value("total", 0) == 4;
      },
      10000));
  for (const json& t : status["tiles"])
    EXPECT_EQ(t.value("result", ""), t.value("port", "") == "sim:none" ? "fail" : "pass");

  // The socket is taken by a live station: the second window runs without
  // remote control and says so.
  ChildProcess second;
  ASSERT_TRUE(start(second, "b", {"--station", "--control", "../control.sock"}));
  EXPECT_TRUE(saysOnStderr(second, "b", "Remote control is off: "));
  EXPECT_THAT(readFile(work.file("b/err")), testing::HasSubstr("control.sock"));
  EXPECT_TRUE(second.running());
  second.stop();
  // A token others may read: no TCP, no socket.
  writeFile(work.file("c/token"), "secret-token-1234\n");
  chmod(work.file("c/token").c_str(), 0644);
  ChildProcess third;
  ASSERT_TRUE(start(
      third, "c",
      {"--station", "--control", "own.sock", "--listen", "127.0.0.1:0", "--token-file", "token"}));
  EXPECT_TRUE(saysOnStderr(third, "c", "Remote control is off: "));
  EXPECT_THAT(readFile(work.file("c/err")), testing::HasSubstr("0644"));
  EXPECT_FALSE(fileExists(work.file("c/own.sock")));
  third.stop();
  // The first is still served.
  EXPECT_TRUE(client.ask({{"request", "status"}}).value("ok", false));
  station.stop();
}

TEST_F(StationRemoteTest, AdaptersPluggedAndPulledAreToldAndTcpNeedsTheToken) {
  ASSERT_EQ(mkdir(work->file("jobs").c_str(), 0700), 0);
  writeFile(work->file("token"), "a-long-enough-token\n");
  ASSERT_EQ(chmod(work->file("token").c_str(), 0600), 0);
  build();
  ControlOptions options;
  options.listen = "127.0.0.1:0";
  options.tokenFile = work->file("token");
  const group* own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  options.socketGroup = own->gr_name;
  listen(options);
  // The group the user chose may use the socket; nobody else.
  struct stat st;
  ASSERT_EQ(stat(work->file("control.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgid());
  auto* remote = static_cast<StationRemote*>(frame->stationListener());
  ASSERT_GT(remote->server().tcpPort(), 0);

  LineClient wrong, right;
  ASSERT_TRUE(wrong.connectTcp(remote->server().tcpPort()));
  EXPECT_FALSE(wrong.ask({{"request", "hello"}, {"token", "guess"}}).value("ok", true));
  EXPECT_FALSE(wrong.ask({{"request", "start"}}).value("ok", true));
  ASSERT_TRUE(right.connectTcp(remote->server().tcpPort()));
  ASSERT_TRUE(
      right.ask({{"request", "hello"}, {"token", "a-long-enough-token"}}).value("ok", false));
  ASSERT_TRUE(right.ask({{"request", "subscribe"}}).value("ok", false));

  sims.push_back(std::make_unique<zelmsim::AdapterSim>());
  ASSERT_TRUE(sims.back()->start());
  const std::string port = sims.back()->slavePath();
  frame->portMonitor().inject({PortEvent::Added, port, "FT12AB"});
  ASSERT_TRUE(right.waitEvents(
      [&](const std::vector<json>&) { return !right.named("adapter_plugged").empty(); }, 10000));
  EXPECT_EQ(right.named("adapter_plugged")[0].value("port", ""), port);
  EXPECT_EQ(right.named("adapter_plugged")[0].value("adapter_serial", ""), "FT12AB");
  const json status = right.ask({{"request", "status"}});
  bool listed = false;
  for (const json& t : status["tiles"])
    listed = listed || (t.value("port", "") == port && t.value("adapter_serial", "") == "FT12AB");
  EXPECT_TRUE(listed) << status.dump();
  frame->portMonitor().inject({PortEvent::Removed, port, ""});
  ASSERT_TRUE(right.waitEvents(
      [&](const std::vector<json>&) { return !right.named("adapter_unplugged").empty(); }, 10000));
  EXPECT_EQ(right.named("adapter_unplugged")[0].value("port", ""), port);
  // The client that gave the wrong token heard nothing of it.
  EXPECT_FALSE(wrong.waitEvents([](const std::vector<json>& e) { return !e.empty(); }, 300));
}

// The protocol's example client, as a line controller would run it.
TEST_F(StationRemoteTest, TheExampleClientDrivesTheWindowAndTheTilesShowItsResults) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  writeJobs({"sim:89S52", "sim:89S52", "sim:none", "sim:89S52", "sim:89S52"});
  build();
  listen();
  LineClient watcher;
  connect(watcher);
  ChildProcess client;
  ASSERT_TRUE(client.start({"/usr/bin/env", "python3", ZELM_SOURCE_DIR "/examples/remote-client.py",
                            "--socket", work->file("control.sock"), "--job", "line.toml", "--lot",
                            "L9", "--start", "--results", "5"},
                           work->path(), display, work->file("client.out"),
                           work->file("client.err")));
  ASSERT_TRUE(pumpUntil([&] { return !client.running(); }, 60000)) << "the client never ended";
  EXPECT_TRUE(WIFEXITED(client.status) && WEXITSTATUS(client.status) == 0)
      << readFile(work->file("client.err"));
  ASSERT_TRUE(waitIdle());
  // "slot N PORT: pass" or "slot N PORT: fail: REASON", one line a board.
  std::map<int, std::pair<std::string, std::string>> printed;  // result, reason
  const std::regex board(R"(^slot (\d+) (\S+): (pass|fail|stopped)(: (.*))?$)");
  std::istringstream lines(readFile(work->file("client.out")));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, board)) printed[std::stoi(m[1])] = {m[3], m[5]};
  }
  ASSERT_EQ(printed.size(), 5u) << readFile(work->file("client.out"));
  ASSERT_EQ(frame->tileCount(), 5u);
  for (std::size_t i = 0; i < frame->tileCount(); ++i) {
    const auto& said = printed[frame->tile(i)->slot()];
    EXPECT_EQ(said.first, tileResult(i)) << i;
    if (said.first == "fail") {
      EXPECT_FALSE(said.second.empty());
      EXPECT_NE(reason(i).find(said.second), std::string::npos) << reason(i);
    }
  }
  EXPECT_EQ(frame->counts().passed, 4);
  EXPECT_EQ(frame->counts().failed, 1);
  EXPECT_EQ(utf8(frame->lotText->GetValue()), "L9");
  // Another client saw the same boards.
  ASSERT_TRUE(watcher.waitEvents(
      [&](const std::vector<json>&) { return watcher.named("result").size() == 5; }, 10000));
}

TEST_F(StationRemoteTest, ATileSwitchedOnWhileAutoRunsJoinsIt) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  addPty();
  addPty();
  loadImage(64);
  listen();
  LineClient client;
  connect(client);
  const int first = frame->tile(frame->tileCount() - 2)->slot();
  const int second = frame->tile(frame->tileCount() - 1)->slot();
  ASSERT_TRUE(
      client.ask({{"request", "tile"}, {"slot", second}, {"on", false}}).value("ok", false));
  ASSERT_TRUE(client.ask({{"request", "auto"}, {"on", true}}).value("ok", false));
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return client.named("result").size() == 1; }));
  EXPECT_EQ(client.named("result")[0].value("slot", 0), first);
  // On again: its board is programmed in the Auto under way, as the man page says.
  ASSERT_TRUE(client.ask({{"request", "tile"}, {"slot", second}, {"on", true}}).value("ok", false));
  ASSERT_TRUE(client.waitEvents(
      [&](const std::vector<json>&) { return client.named("result").size() == 2; }));
  EXPECT_EQ(client.named("result")[1].value("slot", 0), second);
  EXPECT_EQ(client.named("result")[1].value("result", ""), "pass");
  ASSERT_TRUE(client.ask({{"request", "auto"}, {"on", false}}).value("ok", false));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(frame->counts().passed, 2);
  EXPECT_EQ(frame->counts().stopped, 0);
}

}  // namespace
