// SPDX-License-Identifier: GPL-3.0-or-later
#include "GangTest.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

void PtyGang::SetUp() {
  for (int i = 0; i < kBoards; ++i) {
    sims.push_back(std::make_unique<zelmsim::AdapterSim>(zelmsim::ChipKind::AT89S52));
    ASSERT_TRUE(sims.back()->start()) << "simulated adapter did not start";
  }
}

std::vector<std::string> PtyGang::withPorts(std::vector<std::string> args) const {
  for (const auto& s : sims) {
    args.push_back("-P");
    args.push_back(s->portName());
  }
  return args;
}

CliRun PtyGang::run(std::vector<std::string> args, CliOptions options) {
  if (options.cwd.empty()) options.cwd = dir.path();
  return runZelmprog(withPorts(std::move(args)), options);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::map<int, std::string> tableRows(const std::string& err) {
  std::map<int, std::string> rows;
  bool inTable = false;
  for (const std::string& line : linesOf(err)) {
    if (line.rfind("Slot  Port", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // "   2  ttyUSB1  ...": the slot right-aligned, two blanks after it.
    char* end = nullptr;
    const long slot = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || slot <= 0 || std::string(end).rfind("  ", 0) != 0) continue;
    rows[static_cast<int>(slot)] = line;
  }
  return rows;
}

std::vector<std::string> lastCommands(const zelmsim::AdapterSim& sim, std::size_t n) {
  const std::vector<std::string> all = sim.commands();
  if (all.size() <= n) return all;
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

std::size_t countOf(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

Bytes flashPrefix(const zelmsim::AdapterSim& sim, std::size_t size) {
  const std::vector<uint8_t> flash = sim.flash();
  return Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(size));
}

int threadCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

bool waitUntil(const std::function<bool()>& done, int guardMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

SimGang::SimGang(int boards, const std::string& port) {
  for (int i = 0; i < boards; ++i) {
    std::string error;
    links.emplace_back(zelmsim::openSimulatedLink(port, error));
    EXPECT_TRUE(links.back()) << error;
    PortSpec parsed;
    EXPECT_TRUE(parsePortName(port, parsed, error)) << error;
    ports.push_back(parsed);
  }
}

BoardRequest SimGang::writeJob(const Bytes& image) {
  BoardRequest job;
  job.command = Command::Write;
  auto data = std::make_shared<ImageData>();
  data->path = "fw.bin";
  data->bytes = image;
  job.image = data;
  return job;
}

std::vector<GangBoard> SimGang::boards() const {
  std::vector<GangBoard> list;
  for (std::size_t i = 0; i < links.size(); ++i) {
    GangBoard board;
    board.port = ports[i];
    board.link = links[i];
    list.push_back(board);
  }
  return list;
}

GangSettings SimGang::settings() {
  if (outputFd < 0)
    outputFd =
        open(dir.file("gang-output.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(outputFd, 0);
  GangSettings s;
  s.humanFd = outputFd;
  s.catchSignals = false;
  return s;
}

std::string SimGang::output() const { return readFile(dir.file("gang-output.txt")); }

SimGang::~SimGang() {
  if (outputFd >= 0) close(outputFd);
}

GangOutcome SimGang::run(const BoardRequest& job, GangSettings s, std::string* text) {
  if (outputFd >= 0) close(outputFd);
  outputFd = -1;
  const GangSettings base = settings();
  s.humanFd = base.humanFd;
  s.catchSignals = false;
  GangOutcome outcome;
  {
    GangRunner runner(job, boards(), s);
    outcome = runner.run();
  }
  if (text) *text = output();
  return outcome;
}
