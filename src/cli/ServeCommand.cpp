// SPDX-License-Identifier: GPL-3.0-or-later
#include "ServeCommand.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ControlServer.h"
#include "ExitCode.h"
#include "SessionControl.h"

const char kServeUsage[] =
    "usage: zelmprog serve [JOB.toml] [--control PATH] [--socket-group GROUP]\n"
    "                      [--listen HOST:PORT --token-file FILE] [--jobs DIR]\n"
    "                      [--report FILE]\n"
    "A station without a window: the job's ports (or every adapter that list shows,\n"
    "and those plugged in later), driven over a control socket in JSON Lines\n"
    "(zelmprog-remote(7)), until SIGTERM or SIGINT. The log goes to standard error.\n"
    "  JOB.toml             the job to open at start (else a client opens one)\n"
    "  --control PATH       the Unix socket (default $XDG_RUNTIME_DIR/zelmprog-control.sock),\n"
    "                       mode 0660\n"
    "  --socket-group GROUP the socket's group (default the user's own)\n"
    "  --listen HOST:PORT   also TCP (off unless given); clients send the token first\n"
    "  --token-file FILE    the token, in a file of mode 0600\n"
    "  --jobs DIR           the folder whose *.toml jobs a client may open (else none)\n"
    "  --report FILE        the boards' report, CSV (JSON Lines for .jsonl), rewritten\n"
    "                       after every board; the lot's summary goes beside it\n";

namespace {

void logLine(const std::string& text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s zelmprog serve: %s\n", stamp, text.c_str());
}

// The session's thread: it sleeps until a task, a worker's change or a
// signal comes; never on a timer.
struct Loop {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool poked = false;
  bool stopRequested = false;
  void post(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    cv.notify_one();
  }
  void poke() {
    const std::lock_guard<std::mutex> lock(mutex);
    poked = true;
    cv.notify_one();
  }
};

}  // namespace

int serveCommand(int argc, char** argv) {
  std::string jobPath, report;
  ControlOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kServeUsage, stdout);
      return kExitOk;
    } else if (arg == "--control") {
      ok = value(options.socketPath);
    } else if (arg == "--socket-group") {
      ok = value(options.socketGroup);
    } else if (arg == "--listen") {
      ok = value(options.listen);
    } else if (arg == "--token-file") {
      ok = value(options.tokenFile);
    } else if (arg == "--report") {
      ok = value(report);
    } else if (arg == "--jobs") {
      ok = value(options.jobsDir);
    } else if (arg == "--token") {
      std::fputs(
          "zelmprog serve: error: the token is never given on the command line; "
          "put it in a file of mode 0600 and give --token-file FILE\n",
          stderr);
      return kExitUsage;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "zelmprog serve: error: unknown option %s\n%s", arg.c_str(),
                   kServeUsage);
      return kExitUsage;
    } else if (jobPath.empty()) {
      jobPath = arg;
    } else {
      std::fprintf(stderr, "zelmprog serve: error: one job only (%s, then %s)\n%s", jobPath.c_str(),
                   arg.c_str(), kServeUsage);
      return kExitUsage;
    }
    if (!ok) {
      std::fprintf(stderr, "zelmprog serve: error: %s needs a value\n%s", arg.c_str(), kServeUsage);
      return kExitUsage;
    }
  }
  if (!options.tokenFile.empty() && options.listen.empty()) {
    std::fputs("zelmprog serve: error: --token-file goes with --listen HOST:PORT\n", stderr);
    return kExitUsage;
  }
  if (jobPath.empty() && options.jobsDir.empty()) {
    std::fprintf(stderr,
                 "zelmprog serve: error: give a job, or --jobs DIR for clients to open one\n%s",
                 kServeUsage);
    return kExitUsage;
  }

  // Every thread made from here on has the stop signals blocked: the
  // signal thread alone takes them, so none breaks into a board's exchange.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Loop loop;
  ControlServer* server = nullptr;
  SessionControl control(
      [&server](const nlohmann::json& event) {
        if (server) server->publish(event);
      },
      logLine);
  StationSession& session = control.session();
  session.setWake([&loop] { loop.poke(); });
  session.setReportFile(report);

  std::thread signals([&loop, stops] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) continue;
      logLine(std::string("stopping on ") +
              (sig == SIGINT   ? "SIGINT"
               : sig == SIGHUP ? "SIGHUP"
                               : "SIGTERM") +
              ": each board ends after its exchange under way");
      const std::lock_guard<std::mutex> lock(loop.mutex);
      loop.stopRequested = true;
      loop.cv.notify_one();
    }
  });
  signals.detach();

  std::string error;
  if (!jobPath.empty() && !session.openJob(jobPath, error)) {
    logLine("error: " + error);
    return kExitFile;
  }
  // No job yet: the adapters found, and those plugged in later, until one is opened.
  if (jobPath.empty()) {
    session.addFoundAdapters();
    std::string why;
    if (!session.watchPorts(why)) logLine("No hot-plug: " + why);
  }
  ControlServer remote(control,
                       [&loop](std::function<void()> task) { loop.post(std::move(task)); });
  if (!remote.start(options, error)) {
    logLine("error: " + error);
    return kExitUsage;
  }
  server = &remote;
  logLine("listening on " + remote.socketPath() +
          (options.listen.empty() ? std::string()
                                  : " and on TCP " + options.listen + " (port " +
                                        std::to_string(remote.tcpPort()) + ")") +
          "; " + std::to_string(session.tiles().size()) +
          (session.tiles().size() == 1 ? " port" : " ports"));

  bool stopping = false;
  for (;;) {
    std::deque<std::function<void()>> tasks;
    bool stopNow = false;
    {
      std::unique_lock<std::mutex> lock(loop.mutex);
      loop.cv.wait(lock, [&] {
        return loop.poked || !loop.tasks.empty() || (loop.stopRequested && !stopping);
      });
      tasks.swap(loop.tasks);
      loop.poked = false;
      stopNow = loop.stopRequested && !stopping;
    }
    for (auto& task : tasks) task();
    if (stopNow) {
      stopping = true;
      session.stop();
    }
    session.pickUp();
    if (stopping && !session.anyBusy()) {
      session.pickUp();
      break;
    }
  }
  server = nullptr;
  remote.stop();
  logLine("stopped");
  return kExitOk;
}
