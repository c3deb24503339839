// SPDX-License-Identifier: GPL-3.0-or-later
#include "BenchSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TestTermios.h"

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

std::string simProgram(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--sim") == 0) return argv[i + 1];
  return SimProgram::defaultProgram();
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
  setAsEngine(fd);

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
