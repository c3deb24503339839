// SPDX-License-Identifier: GPL-3.0-or-later
// Gang programming: eight paced simulated adapters, each in a process of its
// own, and one zelmprog writing and verifying 8 KiB on all eight at once. The
// run's wall time is compared with one board's own time in the same run (so
// that the boards are seen to run side by side, not in turn), and zelmprog's
// CPU with its wall time, per board. Then again as a production run: a serial
// number per board and a record of each in an SQLite file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "BenchSupport.h"

// Starts the simulators, spawns one zelmprog with a -P option per simulator, and waits for it to
// collect its wall and CPU time. The boards' own times come from the CSV report that zelmprog
// leaves behind, so it is read after the child has ended. runGang does a whole round with its own
// work folder and simulators, and main calls it once plain and once for production. A round that
// fails at some step goes through failAll, which still prints both target rows, marked as failed.
extern char** environ;

namespace {

constexpr int kBoards = 8;
constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0x6A46;
// Eight equal boards served in turn would come out near 8, and side by side near 1.
constexpr double kSideBySideTarget = 1.05;
// Per board, so the whole process may use up to 8 x 0.02 = 0.16 CPU seconds per second of wall
// time.
constexpr double kCpuPerBoardTarget = 0.02;

struct Board {
  int slot = 0;
  bool ok = false;
  double seconds = 0;
  std::string error;
};

// The CSV report: slot,port,serial,chip,result,code,bytes,seconds,error,finished.
std::vector<Board> readReport(const std::string& path) {
  std::vector<Board> boards;
  const std::vector<unsigned char> bytes = readBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream fieldsIn(line);
    for (std::string f; std::getline(fieldsIn, f, ',');) fields.push_back(f);
    // The seconds in column 7 are the last field needed. A shorter row is dropped, which leaves
    // the board count below kBoards and fails the round in runGang.
    if (fields.size() < 8) continue;
    Board b;
    b.slot = std::atoi(fields[0].c_str());
    b.ok = fields[4] == "ok";
    b.seconds = std::atof(fields[7].c_str());
    if (fields.size() > 8) b.error = fields[8];
    boards.push_back(b);
  }
  return boards;
}

// The two names must match those runGang prints on success, so that a failed round fills the same
// rows of the table.
void failAll(const std::string& label, const std::string& why) {
  std::printf("%s\n", why.c_str());
  bench::printResult("gang of 8" + label + ", write+verify 8 KiB: run wall / one board's wall",
                     "not run", "<= 1.05", false);
  bench::printResult("gang of 8" + label + ": zelmprog CPU / wall, per board", "not run", "<= 0.02",
                     false);
}

void runGang(int argc, char** argv, bool production) {
  const std::string label = production ? " with --serial and --records" : "";
  // Hides the function of the same name and binds the label; the leading :: reaches the outer one,
  // without which the lambda would name itself.
  const auto failAll = [&](const std::string& why) { ::failAll(label, why); };
  ScopedWorkDir work;
  if (!work.ok()) return failAll("no work folder");
  const std::size_t size = bench::sizeArgument(argc, argv, kImageSize);
  const std::string imagePath = work.file("image.bin");
  writeBytes(imagePath, randomBytes(size, kImageSeed));

  // Declared after work, so on every return the simulators are destroyed before the work folder
  // object. Entries not yet reached when one fails to start stay null.
  std::unique_ptr<SimProgram> sims[kBoards];
  std::vector<std::string> words = {ZELM_BINARY_DIR "/zelmprog", "write", imagePath, "--report",
                                    work.file("gang.csv")};
  if (production)
    words.insert(words.end(), {"--serial", "1000", "--serial-at", "0x1FF0", "--serial-size", "4",
                               "--serial-overwrite", "--records", work.file("records.sqlite")});
  for (auto& sim : sims) {
    sim = std::make_unique<SimProgram>();
    std::string error;
    // The port name is asked for only after a successful start, so the -P pairs are appended here
    // and not with the fixed words above.
    if (!sim->startProgram(bench::simProgram(argc, argv), {"--chip", "89S52", "--paced"}, {},
                           &error)) {
      return failAll(error);
    }
    words.push_back("-P");
    words.push_back(sim->portName());
  }

  // zelmprog as a user runs it in a script: progress lines, here into /dev/null.
  std::vector<char*> args;
  // The pointers lead into the strings of words, which must not grow or change from here until the
  // spawn.
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const double start = bench::wallSeconds();
  // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc)
  // below.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return failAll(std::string("could not start zelmprog: ") + std::strerror(rc));
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, which keeps the simulators' CPU time out of the
  // figure.
  wait4(pid, &status, 0, &usage);
  const double wall = bench::wallSeconds() - start;
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  // A child ended by a signal has no exit code; -1 makes the check on code fail.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  const std::vector<Board> boards = readReport(work.file("gang.csv"));
  std::vector<double> seconds;
  // Exit code 0 is not enough: a board missing from the report also fails the round.
  bool allOk = code == 0 && static_cast<int>(boards.size()) == kBoards;
  for (const Board& b : boards) {
    seconds.push_back(b.seconds);
    if (!b.ok) {
      std::printf("board %d failed: %s\n", b.slot, b.error.c_str());
      allOk = false;
    }
  }
  if (!allOk || seconds.empty()) {
    return failAll(
        bench::format("zelmprog ended with %d, %zu boards reported", code, boards.size()));
  }
  const double oneBoard = bench::median(seconds);
  const double slowest = bench::maximum(seconds);
  const double fastest = *std::min_element(seconds.begin(), seconds.end());
  // With a median board of 40 s, a run of 41 s gives 1.025 and passes, while 44 s gives 1.10 and
  // fails.
  const double sideBySide = wall / oneBoard;
  const double cpuPerBoard = cpu / wall / kBoards;
  std::printf("%d boards%s, %zu bytes each: run %.2f s; boards %.2f to %.2f s (median %.2f s)\n",
              kBoards, label.c_str(), size, wall, fastest, slowest, oneBoard);
  bench::printResult("gang of 8" + label + ", write+verify 8 KiB: run wall / one board's wall",
                     bench::format("%.3f (%.2f s / %.2f s)", sideBySide, wall, oneBoard), "<= 1.05",
                     sideBySide <= kSideBySideTarget);
  bench::printResult("gang of 8" + label + ": zelmprog CPU / wall, per board",
                     bench::format("%.4f (%.2f s CPU / %.2f s / 8)", cpuPerBoard, cpu, wall),
                     "<= 0.02", cpuPerBoard <= kCpuPerBoardTarget);
  bench::printInfo("gang of 8" + label + ": run wall / slowest board's wall",
                   bench::format("%.3f", wall / slowest));
  // For a 40 s run with 40 s boards this is 8 x 3600 / 40 = 720 an hour, against 90 for one
  // adapter.
  bench::printInfo(
      "gang of 8" + label + ": boards per hour (8 KiB write+verify)",
      bench::format("%.0f (one adapter: %.0f)", kBoards * 3600.0 / wall, 3600.0 / oneBoard));
}

}  // namespace

int main(int argc, char** argv) {
  // A failed first round returns normally, so the second still runs; the verdicts are in the
  // result lines, not in the exit status.
  runGang(argc, argv, false);
  runGang(argc, argv, true);
  return 0;
}
