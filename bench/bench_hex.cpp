// SPDX-License-Identifier: GPL-3.0-or-later
// HEX conversion: the project's converter (bench_hex2bin) against
// `objcopy -I ihex -O binary` on the same 64 KiB image, whole-process wall
// time of each, interleaved runs, medians compared; both outputs must be the image.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TestHex.h"

extern char** environ;

namespace {

constexpr std::size_t kImageSize = 0x10000;
constexpr uint32_t kImageSeed = 0x1E7;
constexpr int kRuns = 21;

const char* const kName = "HEX 64 KiB: converter / objcopy, median wall";

// Wall seconds from start to exit of `argv` (its output discarded); negative if it failed.
double timedRun(const std::vector<std::string>& words) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = bench::wallSeconds();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double took = bench::wallSeconds() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

std::string option(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  ScopedWorkDir work;
  if (!work.ok()) return 2;
  const std::string converter = option(argc, argv, "--converter", ZELM_BINARY_DIR "/bench_hex2bin");
  const std::string objcopy = option(argc, argv, "--objcopy", "objcopy");

  const std::vector<unsigned char> image = randomBytes(kImageSize, kImageSeed);
  const std::string hex = hexOf(image);
  const std::string hexPath = work.file("image.hex");
  writeBytes(hexPath, std::vector<unsigned char>(hex.begin(), hex.end()));
  const std::string ours = work.file("ours.bin");
  const std::string theirs = work.file("objcopy.bin");
  std::printf("%zu-byte image as %zu bytes of Intel HEX, %d runs each, interleaved\n", image.size(),
              hex.size(), kRuns);

  std::vector<double> oursTimes, theirTimes;
  bool ran = true;
  // One unmeasured run each first: both start from a warm page cache.
  timedRun({converter, hexPath, ours});
  timedRun({objcopy, "-I", "ihex", "-O", "binary", hexPath, theirs});
  for (int i = 0; i < kRuns && ran; ++i) {
    const double a = timedRun({converter, hexPath, ours});
    const double b = timedRun({objcopy, "-I", "ihex", "-O", "binary", hexPath, theirs});
    ran = a >= 0 && b >= 0;
    oursTimes.push_back(a);
    theirTimes.push_back(b);
  }
  if (!ran) {
    bench::printResult(kName, "a converter failed (see above)", "<= 1.0", false);
    return 0;
  }

  const std::vector<unsigned char> oursBytes = readBytes(ours);
  const std::vector<unsigned char> theirBytes = readBytes(theirs);
  const bool identical = oursBytes == theirBytes;
  const bool isImage = oursBytes == image;
  std::printf("outputs: %zu and %zu bytes, %s; ours %s the generated image\n", oursBytes.size(),
              theirBytes.size(), identical ? "byte-identical" : "DIFFERENT",
              isImage ? "equals" : "DIFFERS FROM");

  const double mine = bench::median(oursTimes);
  const double theirsMedian = bench::median(theirTimes);
  const double ratio = mine / theirsMedian;
  std::printf("median wall: converter %.2f ms, objcopy %.2f ms\n", mine * 1000,
              theirsMedian * 1000);
  // Most of a run can be loading the program; say how much, so a miss can be told apart.
  std::vector<double> oursLoad, theirLoad;
  for (int i = 0; i < kRuns; ++i) {
    oursLoad.push_back(timedRun({converter, "--load-only"}));
    theirLoad.push_back(timedRun({objcopy, "--version"}));
  }
  const double oursStart = bench::median(oursLoad);
  const double theirStart = bench::median(theirLoad);
  std::printf(
      "start-up alone (median): converter %.2f ms (loading the program),"
      " objcopy %.2f ms (--version)\n",
      oursStart * 1000, theirStart * 1000);
  std::printf("conversion beyond start-up: converter %.2f ms, objcopy %.2f ms\n",
              (mine - oursStart) * 1000, (theirsMedian - theirStart) * 1000);

  const std::string note = identical && isImage ? ", outputs identical" : ", OUTPUTS DIFFER";
  bench::printResult(kName,
                     bench::format("%.3f (%.2f ms / %.2f ms)%s", ratio, mine * 1000,
                                   theirsMedian * 1000, note.c_str()),
                     "<= 1.0", identical && isImage && ratio <= 1.0);
  return 0;
}
