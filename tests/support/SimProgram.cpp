// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef ZELM_BINARY_DIR
#error "ZELM_BINARY_DIR must name this build's folder"
#endif

std::string SimProgram::defaultProgram() { return ZELM_BINARY_DIR "/zelm-adapter-sim"; }

SimProgram::~SimProgram() { stop(); }

bool SimProgram::start(const std::vector<std::string>& args, const std::string& errFile,
                       std::string* error) {
  return startProgram(defaultProgram(), args, errFile, error);
}

bool SimProgram::startProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& errFile, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (access(program.c_str(), X_OK) != 0) return fail(program + " is not built");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    dup2(out[1], 1);
    const int err = errFile.empty() ? open("/dev/null", O_WRONLY)
                                    : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // The caller's blocked signals must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  output = out[0];

  // The first line, up to its line feed or the end of the output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{output, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail(program + " printed no line within 30 s");
    char c;
    const ssize_t n = read(output, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    first += c;
    if (c == '\n') break;
  }
  if (first.empty()) return fail(program + " ended before naming its port");
  port = first.substr(0, first.find_first_of(" \n"));
  // Whatever it prints later must not fill the pipe and stall it.
  drain = std::thread([fd = output] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return true;
}

void SimProgram::signal(int sig) {
  if (pid > 0) kill(pid, sig);
}

void SimProgram::finish() {
  if (drain.joinable()) drain.join();
  if (output >= 0) close(output);
  output = -1;
}

int SimProgram::waitForExit(int guardMs) {
  if (pid <= 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
      finish();
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
  finish();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SimProgram::stop() {
  if (pid <= 0) {
    finish();
    return -1;
  }
  signal(SIGTERM);
  return waitForExit();
}
