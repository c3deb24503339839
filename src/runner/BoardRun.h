// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BOARDRUN_H
#define BOARDRUN_H

// One board's run from the port opened to the lock read back: the board
// runner's insides, shared by its two files: BoardRunner.cpp
// (opening, detection, the checks, the stops) and BoardSteps.cpp (the jobs).
// Front ends include BoardRunner.h only.

#include <string>

#include "BoardRunner.h"
#include "Dravik.h"
#include "FileIo.h"
#include "StageView.h"
#include "StringHelpers.h"
#include "WxStrings.h"

class BoardRun {
 public:
  BoardRun(const BoardRequest& request, BoardReporter& reporter)
      : request(request), reporter(reporter), view(request, reporter) {
    // A front end's standard output is its own: the record prints nothing.
    chip.printDiagnostics = false;
  }
  BoardResult run();

 private:
  bool fail(int code, const std::string& error);
  bool failJob(const JobResult& job);
  // `state`: what the stop left behind, when the user has something to redo.
  bool stopped(const std::string& state = std::string());
  bool notStopped();
  void note(const std::string& text, bool verbose = false);

  bool prepareOutput();
  bool openPort();
  bool detect();
  bool checkChip();
  bool job();
  bool writeVerifyLock();
  bool stillPresent();
  void stoppedAfterTheWork();

  // BoardSteps.cpp
  bool erase();
  bool lock(int mode);
  bool write();
  bool verify();
  bool blankCheck();
  bool read();

  const BoardRequest& request;
  BoardReporter& reporter;
  ZelmProgrammer engine;
  Dravik chip;
  StageView view;
  AtomicFileWriter output;
  BoardResult result;
};

// Texts and codes both files use.
namespace boardtext {

// "0x1F00"
std::string at(unsigned long address);
// The exit code of a flash job's failure.
int codeOf(const JobResult& job);
// A chip that no longer answers "p" is the chip's failure, not the adapter's.
int codeOf(const LinkResult& r);

}  // namespace boardtext

#endif
