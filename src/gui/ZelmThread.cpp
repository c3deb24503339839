// SPDX-License-Identifier: GPL-3.0-or-later
#include "ZelmThread.h"

#include <chrono>

#include "StopToken.h"

ZelmProgrammer jobProgrammer;

void JobGate::begin() {
  std::lock_guard<std::mutex> lock(mutex);
  busy = true;
}

void JobGate::end() {
  // Notified under the lock: a waiter that sees the gate open may destroy it
  // at once, so nothing here may touch it after the unlock.
  std::lock_guard<std::mutex> lock(mutex);
  busy = false;
  idle.notify_all();
}

bool JobGate::running() const {
  std::lock_guard<std::mutex> lock(mutex);
  return busy;
}

bool JobGate::waitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  return idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !busy; });
}

ZelmThread::ZelmThread() : wxThread(wxTHREAD_DETACHED) {}

void ZelmThread::status(const wxString& text) {
  if (statusText) statusText->setStatus(text);
}

wxThread::ExitCode ZelmThread::Entry() {
  const auto handOverPort = [this] {
    jobProgrammer.setComDevice(comDevice);
    jobProgrammer.setSerialDescripter(fd);
    jobProgrammer.setRepportWindow(repportWindow);
  };

  if (threadJob == threadJob_Verify) {
    status("Verifying");
    handOverPort();
    status(jobProgrammer.verifyFlash(LoadedFileName, progressBar));
  } else if (threadJob == threadJob_Dump) {
    status("Dumping");
    handOverPort();
    status(jobProgrammer.dumpFlash(LoadedFileName, progressBar));
  } else if (threadJob == threadJob_Program) {
    jobProgrammer.setInterface(interface);
    status("Programming");
    if (progressBar) progressBar->setProgressValue(0);
    handOverPort();
    jobProgrammer.setFlashLimit(flashLimit);
    status(jobProgrammer.programFile(LoadedFileName, progressBar));
  } else if (threadJob == threadJob_LoadFile) {
    status("Loading");
    if (progressBar) progressBar->setProgressValue(0);
    // The conversion does not stop; a stop pressed meanwhile must not cancel
    // the next job. One pressed before the load still stands.
    StopToken& stop = *jobProgrammer.stopToken();
    const bool stopStands = stop.requested();
    status(jobProgrammer.readAndConvertFile(LoadedFileName, progressBar));
    if (!stopStands) stop.rearm();
  }

  if (JobView* view = statusText ? statusText : progressBar) view->jobEnded();
  // Last of all: once the gate opens the window may go away.
  if (jobGate) jobGate->end();
  return 0;
}
