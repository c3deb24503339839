// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CLIRUN_H
#define CLIRUN_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real zelmprog binary of this build, run as a child process with its
// standard output and error captured (or its standard error on a
// pseudo-terminal, as on a user's terminal).
struct CliRun {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if one did
  bool timedOut = false;  // killed by the guard: it hung
  std::string out;        // standard output
  std::string err;        // standard error (or what the terminal received)
};

// The exit code of a child whose inChild set-up failed.
constexpr int kChildSetupFailed = 125;

struct CliOptions {
  std::string cwd;  // working directory (default: the test's)
  // Added to (or, with an empty value, removed from) the environment.
  // ZELMPROG_PORT is always removed unless given here.
  std::map<std::string, std::string> env;
  bool stderrOnTerminal = false;
  int terminalColumns = 100;
  // The run is killed after this long: a guard against a hang, not a timing assertion.
  int guardMs = 120000;
  // Run as this user and group (root only); -1 to keep.
  int uid = -1, gid = -1;
  // Called in the child just before exec (a mount namespace, say); false
  // makes the child exit with kChildSetupFailed.
  std::function<bool()> inChild;
};

class CliProcess {
 public:
  CliProcess() = default;
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool start(const std::vector<std::string>& args, const CliOptions& options = {});
  pid_t pid() const { return child; }
  void signal(int sig);
  // Waits for the end (or the guard), then for all output.
  CliRun wait();
  // Standard error received so far.
  std::string errSoFar();

 private:
  pid_t child = -1;
  int outFd = -1, errFd = -1;
  int guardMs = 0;
  std::thread reader;
  std::string out, err;
  std::mutex mutex;
};

CliRun runZelmprog(const std::vector<std::string>& args, const CliOptions& options = {});

// "zelmprog a b c", for failure messages.
std::string describe(const std::vector<std::string>& args, const CliRun& run);

#endif
