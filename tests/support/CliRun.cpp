// SPDX-License-Identifier: GPL-3.0-or-later
#include "CliRun.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#ifndef ZELMPROG_BINARY
#error "ZELMPROG_BINARY must name the zelmprog of this build"
#endif

CliProcess::~CliProcess() {
  if (child > 0) {
    kill(child, SIGKILL);
    wait();
  }
}

bool CliProcess::start(const std::vector<std::string>& args, const CliOptions& options) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  int errMaster = -1, errSlave = -1;
  if (options.stderrOnTerminal) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options.terminalColumns);
    size.ws_row = 24;
    if (openpty(&errMaster, &errSlave, nullptr, nullptr, &size) != 0) return false;
    fcntl(errMaster, F_SETFD, FD_CLOEXEC);
    fcntl(errSlave, F_SETFD, FD_CLOEXEC);
  } else {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
    errMaster = errPipe[0];
    errSlave = errPipe[1];
  }

  std::vector<std::string> argv = {ZELMPROG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The child: only async-signal-safe calls would be strictly right after
    // fork in a threaded process; these are the usual ones before exec.
    if (options.stderrOnTerminal) setsid();
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errSlave, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    unsetenv("ZELMPROG_PORT");
    for (const auto& [name, value] : options.env) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    if (options.inChild && !options.inChild()) _exit(kChildSetupFailed);
    if (options.gid >= 0) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0) _exit(126);
    }
    if (options.uid >= 0 && setuid(static_cast<uid_t>(options.uid)) != 0) _exit(126);
    // The test's own signal dispositions must not reach the program.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errSlave);
  outFd = outPipe[0];
  errFd = errMaster;
  guardMs = options.guardMs;

  reader = std::thread([this] {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          const std::lock_guard<std::mutex> guard(mutex);
          (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // EIO on a terminal master: the child and all it started are gone.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  });
  return true;
}

void CliProcess::signal(int sig) {
  if (child > 0) kill(child, sig);
}

std::string CliProcess::errSoFar() {
  const std::lock_guard<std::mutex> guard(mutex);
  return err;
}

CliRun CliProcess::wait() {
  CliRun run;
  if (child <= 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    usleep(2000);
  }
  child = -1;
  if (reader.joinable()) reader.join();
  close(outFd);
  close(errFd);
  outFd = errFd = -1;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  const std::lock_guard<std::mutex> guard(mutex);
  run.out = out;
  run.err = err;
  return run;
}

CliRun runZelmprog(const std::vector<std::string>& args, const CliOptions& options) {
  CliProcess process;
  if (!process.start(args, options)) return CliRun{};
  return process.wait();
}

std::string describe(const std::vector<std::string>& args, const CliRun& run) {
  std::string text = "zelmprog";
  for (const std::string& a : args) text += " " + a;
  text += "\nexit " + std::to_string(run.exitCode);
  if (run.signal) text += ", signal " + std::to_string(run.signal);
  if (run.timedOut) text += ", killed by the guard";
  text += "\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
  return text;
}
