// SPDX-License-Identifier: GPL-3.0-or-later
#include "BenchSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

extern char** environ;

namespace bench {

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double systemCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double wireSeconds(unsigned long long bytes) { return static_cast<double>(bytes) * 10.0 / 9600.0; }

std::vector<unsigned char> randomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
  return bytes;
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

std::string simProgram(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--sim") == 0) return argv[i + 1];
  return ZELM_BINARY_DIR "/zelm-adapter-sim";
}

WorkDir::WorkDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) previous = cwd;
  char pattern[] = "/tmp/zelmbench-XXXXXX";
  if (mkdtemp(pattern) && chdir(pattern) == 0) dir = pattern;
}

WorkDir::~WorkDir() {
  if (dir.empty()) return;
  if (!previous.empty() && chdir(previous.c_str()) != 0) std::perror("chdir");
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::string& program, const std::vector<std::string>& args,
                       std::string& error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argvOut;
  for (std::string& w : words) argvOut.push_back(&w[0]);
  argvOut.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvOut.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    pid = -1;
    error = "could not start " + program + ": " + std::strerror(rc);
    return false;
  }
  output = pipeFds[0];

  // First line: "pts/N /dev/pts/N".
  std::string line;
  const auto deadline = wallSeconds() + 10;
  while (line.find('\n') == std::string::npos) {
    const int left = static_cast<int>((deadline - wallSeconds()) * 1000);
    pollfd p{output, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      error = program + " named no port within 10 s";
      stop();
      return false;
    }
    char buffer[256];
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n <= 0) {
      error = program + " ended before naming its port";
      stop();
      return false;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  port = line.substr(0, line.find_first_of(" \n"));
  if (port.empty()) {
    error = program + " printed no port name: " + line;
    stop();
    return false;
  }
  // Whatever it prints later must not fill the pipe and stall it.
  drain = std::thread([fd = output] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return true;
}

void SimProcess::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  if (drain.joinable()) drain.join();
  if (output >= 0) close(output);
  output = -1;
}

namespace {

// Bytes on the wire for one exchange; 0 if it failed.
unsigned long long rawExchange(int fd, const std::string& command) {
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return 0;
  unsigned long long bytes = command.size();
  for (;;) {
    unsigned char byte;
    if (read(fd, &byte, 1) == 1) {
      ++bytes;
      if (byte < '0' || byte > '9') return bytes;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return 0;
  }
}

}  // namespace

double rawExchangeRatio(const std::string& device, const std::vector<std::string>& before,
                        const std::vector<std::string>& timed,
                        const std::vector<std::string>& after) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios settings{};
  settings.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  tcflush(fd, TCIOFLUSH);
  tcsetattr(fd, TCSANOW, &settings);

  bool ok = true;
  for (const std::string& command : before) ok = ok && rawExchange(fd, command) > 0;
  unsigned long long bytes = 0;
  const double start = wallSeconds();
  for (const std::string& command : timed) {
    const unsigned long long n = ok ? rawExchange(fd, command) : 0;
    ok = n > 0;
    bytes += n;
  }
  const double took = wallSeconds() - start;
  for (const std::string& command : after) ok = ok && rawExchange(fd, command) > 0;
  close(fd);
  return ok && bytes > 0 ? took / wireSeconds(bytes) : -1;
}

void printResult(const std::string& name, const std::string& measured, const std::string& target,
                 bool pass) {
  std::printf("%s: %s / %s / %s\n", name.c_str(), measured.c_str(), target.c_str(),
              pass ? "PASS" : "FAIL");
  std::printf("RESULT\t%s\t%s\t%s\t%s\n", name.c_str(), measured.c_str(), target.c_str(),
              pass ? "PASS" : "FAIL");
  std::fflush(stdout);
}

void printRigFloor(const std::string& name, const std::string& device,
                   const std::vector<unsigned char>& image, std::size_t exchanges) {
  std::vector<std::string> writes, reads(exchanges, "g");
  for (std::size_t i = 0; i < exchanges; ++i)
    writes.push_back("d" + std::to_string(image[i % image.size()]) + "d");
  const double floorWrite = rawExchangeRatio(device, {"p", "w"}, writes, {"w", "r"});
  const double floorRead = rawExchangeRatio(device, {"p", "w"}, reads, {"r"});
  printInfo(name, format("\"d\" %.4f, \"g\" %.4f (%zu each)", floorWrite, floorRead, exchanges));
}

std::size_t sizeArgument(int argc, char** argv, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--size") == 0) return std::strtoul(argv[i + 1], nullptr, 0);
  return fallback;
}

void printInfo(const std::string& name, const std::string& measured) {
  std::printf("%s: %s\n", name.c_str(), measured.c_str());
  std::printf("RESULT\t%s\t%s\t-\tINFO\n", name.c_str(), measured.c_str());
  std::fflush(stdout);
}

std::string format(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

}  // namespace bench
