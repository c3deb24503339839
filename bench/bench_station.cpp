// SPDX-License-Identifier: GPL-3.0-or-later
// The station window, run under Xvfb: 32 paced simulated adapters (each a
// process of its own) programmed at once from the window with a 4 KiB image,
// written and verified, against one board alone. Wall time of the 32 at most
// 1.05 times one board's; the window's (GUI thread's) CPU at most 0.02 of
// the wall time per board. Then the same with remote control on and a
// client subscribed to every event.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "BenchSupport.h"
#include "StationFrame.h"
#include "StationRemote.h"

namespace {

constexpr int kBoards = 32;
constexpr double kWallTarget = 1.05;
constexpr double kGuiCpuTarget = 0.02;

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// An event loop until `done` holds, asked on a slow timer: a fast one would
// cost more than it measures.
bool runLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  wxGUIEventLoop loop;
  const double giveUp = bench::wallSeconds() + timeoutSeconds;
  bool met = false;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done()) {
      met = true;
      loop.Exit();
    } else if (bench::wallSeconds() > giveUp) {
      loop.Exit();
    }
  });
  timer.Start(100);
  loop.Run();
  timer.Stop();
  return met;
}

void runLoopFor(double seconds) {
  const double until = bench::wallSeconds() + seconds;
  runLoopUntil([&] { return bench::wallSeconds() >= until; }, seconds + 1);
}

struct Run {
  double wall = 0, gui = 0, cpu = 0;
  long passed = 0;
  bool ended = false;
};

// A client that subscribes and reads every event on a thread of its own.
class EventReader {
 public:
  bool start(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
    path.copy(addr.sun_path, path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string hello = "{\"request\":\"hello\"}\n{\"request\":\"subscribe\"}\n";
    if (write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return false;
    reader = std::thread([this] {
      char buffer[65536];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return true;
  }
  ~EventReader() {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }

 private:
  int fd = -1;
  std::thread reader;
};

Run runBoards(const std::vector<std::string>& devices, const std::string& image,
              const std::string& controlSocket = std::string()) {
  Run run;
  StationFrame* frame = new StationFrame(nullptr);
  frame->Show();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  for (const std::string& d : devices) frame->addPort(d);
  frame->recordsText->SetValue("");
  frame->loadImage(image);
  EventReader client;
  if (!controlSocket.empty()) {
    auto remote = std::make_unique<StationRemote>(*frame);
    ControlOptions options;
    options.socketPath = controlSocket;
    std::string error;
    if (remote->start(options, error)) {
      frame->setListener(std::move(remote));
      if (!client.start(controlSocket)) std::printf("remote control: no client\n");
    } else {
      std::printf("remote control: %s\n", error.c_str());
    }
  }
  runLoopFor(0.5);
  const double cpu0 = bench::cpuSeconds();
  const double gui0 = threadCpuSeconds();
  const double wall0 = bench::wallSeconds();
  frame->startBoards(false);
  run.ended = runLoopUntil(
      [&] {
        return !frame->anyBusy() && frame->counts().total >= static_cast<long>(devices.size());
      },
      600);
  run.wall = bench::wallSeconds() - wall0;
  run.cpu = bench::cpuSeconds() - cpu0;
  run.gui = threadCpuSeconds() - gui0;
  run.passed = frame->counts().passed;
  frame->Destroy();
  runLoopFor(0.3);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simProgram = bench::simProgram(argc, argv);
  const std::size_t size = bench::sizeArgument(argc, argv, 4096);
  const char* const name = "station, 32 paced boards: wall / one board's";
  const char* const cpuName = "station window CPU per board: GUI thread CPU / wall / 32";
  int wxArgc = 1;
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, argv)) {
    std::printf("no display: run under xvfb-run\n");
    bench::printResult(name, "no display", "<= 1.05", false);
    return 0;
  }
  wxTheApp->CallOnInit();
  wxTheApp->SetExitOnFrameDelete(false);
  {
    ScopedWorkDir work;
    const std::string image = work.file("image.bin");
    writeBytes(image, randomBytes(size, 0x57a7));
    std::vector<std::unique_ptr<SimProgram>> sims;
    std::vector<std::string> devices;
    for (int i = 0; i < kBoards; ++i) {
      sims.push_back(std::make_unique<SimProgram>());
      std::string error;
      if (!sims.back()->startProgram(simProgram, {"--chip", "89S52", "--paced"}, {}, &error)) {
        std::printf("%s\n", error.c_str());
        bench::printResult(name, "not run", "<= 1.05", false);
        return 0;
      }
      devices.push_back("/dev/" + sims.back()->portName());
    }
    const Run one = runBoards({devices[0]}, image);
    const Run all = runBoards(devices, image);
    std::printf(
        "%zu-byte image: one board %.2f s (GUI %.3f s, process %.3f s); %d boards %.2f s "
        "(GUI %.3f s, process %.3f s), %ld of %d passed\n",
        size, one.wall, one.gui, one.cpu, kBoards, all.wall, all.gui, all.cpu, all.passed, kBoards);
    const bool done = one.ended && all.ended && one.passed == 1 && all.passed == kBoards;
    const double ratio = one.wall > 0 ? all.wall / one.wall : 0;
    bench::printResult(name, bench::format("%.3f (%.2f s / %.2f s)", ratio, all.wall, one.wall),
                       "<= 1.05", done && ratio <= kWallTarget);
    const double perBoard = all.wall > 0 ? all.gui / all.wall / kBoards : 0;
    bench::printResult(
        cpuName, bench::format("%.5f (%.3f s / %.2f s / %d)", perBoard, all.gui, all.wall, kBoards),
        "<= 0.02", done && perBoard <= kGuiCpuTarget);
    bench::printInfo("station process CPU / wall (32 boards, workers included)",
                     bench::format("%.4f", all.wall > 0 ? all.cpu / all.wall : 0));
    // Remote control on, every event read by a client: the window picks up
    // at each change, not at its ticks.
    const Run driven = runBoards(devices, image, work.file("control.sock"));
    const bool drivenDone = driven.ended && driven.passed == kBoards;
    const double drivenRatio = one.wall > 0 ? driven.wall / one.wall : 0;
    bench::printResult("station with remote control, 32 paced boards: wall / one board's",
                       bench::format("%.3f (%.2f s / %.2f s)", drivenRatio, driven.wall, one.wall),
                       "<= 1.05", drivenDone && drivenRatio <= kWallTarget);
    const double drivenPerBoard = driven.wall > 0 ? driven.gui / driven.wall / kBoards : 0;
    bench::printResult("station window CPU per board with remote control: GUI CPU / wall / 32",
                       bench::format("%.5f (%.3f s / %.2f s / %d)", drivenPerBoard, driven.gui,
                                     driven.wall, kBoards),
                       "<= 0.02", drivenDone && drivenPerBoard <= kGuiCpuTarget);
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
