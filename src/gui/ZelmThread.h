// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMTHREAD_H
#define ZELMTHREAD_H

#include <wx/string.h>
#include <wx/thread.h>

#include <condition_variable>
#include <mutex>

#include "JobView.h"
#include "ZelmProgrammer.h"

// Tells whether a job runs, and lets the window wait for it to end.
class JobGate {
 public:
  void begin();
  void end();
  bool running() const;
  // True once no job runs; false if one still runs after `timeoutMs`.
  bool waitIdle(int timeoutMs);

 private:
  mutable std::mutex mutex;
  std::condition_variable idle;
  bool busy = false;
};

// The engine every job runs on.
extern ZelmProgrammer jobProgrammer;

// One long job on a detached thread: it deletes itself when the job ends, so
// nobody touches it after Run().
class ZelmThread : public wxThread {
 public:
  static const int threadJob_Verify = 1;
  static const int threadJob_Program = 2;
  // No job runs under 3, 6 or 7: the codes are kept for the interface.
  static const int threadJob_ProgramFromBin = 3;
  static const int threadJob_Dump = 4;
  static const int threadJob_LoadFile = 5;
  static const int threadJob_Test = 6;
  static const int threadJob_SerialRead = 7;

  ZelmThread();

  void setJob(int job) { threadJob = job; }
  void setProcessBar(JobView* progressBarToSet) { progressBar = progressBarToSet; }
  void setStatusText(JobView* statusTextToSet) { statusText = statusTextToSet; }
  void setRepportWindow(JobView* log) { repportWindow = log; }
  void setFileName(const wxString& fileName) { LoadedFileName = fileName; }
  void setComDevice(const wxString& comDeviceToSet) { comDevice = comDeviceToSet; }
  void setSerialDescripter(int fdToSet) { fd = fdToSet; }
  void setInterface(int interfaceToSet) { interface = interfaceToSet; }
  // Size of the detected chip's flash; 0 when the chip is not named.
  void setFlashLimit(unsigned bytes) { flashLimit = bytes; }
  // Marked busy by the starter before Run(); the thread ends it last of all.
  void setJobGate(JobGate* gate) { jobGate = gate; }

 protected:
  ExitCode Entry() override;

 private:
  void status(const wxString& text);

  int threadJob = 0;
  JobView* repportWindow = nullptr;
  JobView* progressBar = nullptr;
  JobView* statusText = nullptr;
  wxString LoadedFileName;
  int fd = -1;
  int interface = 0;
  wxString comDevice;
  unsigned flashLimit = 0;
  JobGate* jobGate = nullptr;
};

#endif
