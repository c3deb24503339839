// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIMPROGRAM_H
#define SIMPROGRAM_H

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

// zelm-adapter-sim of this build (or another program) as a process of its
// own, for tests and benchmarks: its first line of output names the
// pseudo-terminal ("pts/N /dev/pts/N"); what it prints later is read and
// dropped, so that it never stalls on a full pipe. Stopped with SIGTERM when
// the object dies.
class SimProgram {
 public:
  SimProgram() = default;
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  // Starts this build's zelm-adapter-sim with `args`, its standard error
  // into `errFile` (empty: /dev/null). True once its first line came; false
  // (and `error`, when given) when it could not start or ended, or printed
  // nothing within a guard of 30 s, first.
  bool start(const std::vector<std::string>& args = {}, const std::string& errFile = {},
             std::string* error = nullptr);
  // The same with another program.
  bool startProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& errFile = {}, std::string* error = nullptr);

  // Its first line of output, with its line feed ("" when it printed none).
  const std::string& firstLine() const { return first; }
  // The port its first line names: "pts/3".
  const std::string& portName() const { return port; }
  bool running() const { return pid > 0; }
  void signal(int sig);
  // Its exit status once it ends by itself (-1 when it did not exit
  // normally); after `guardMs` (a guard against a hang, no timing
  // assertion) it is killed and -2 returned.
  int waitForExit(int guardMs = 30000);
  // SIGTERM, then the exit status.
  int stop();

  // This build's zelm-adapter-sim.
  static std::string defaultProgram();

 private:
  void finish();
  pid_t pid = -1;
  int output = -1;
  std::thread drain;
  std::string first;
  std::string port;
};

#endif
