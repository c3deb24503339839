// The main window: load, the flash jobs, erase and the lock modes.
#include <wx/filedlg.h>
#include <wx/filename.h>

#include "WindowJobView.h"
#include "ZelmMain.h"
#include "ZelmThread.h"

namespace {

// The thread keeps its strings after Run(); hand it buffers nobody else shares.
wxString ownCopy(const wxString& text) { return wxString(text.wc_str(), text.length()); }

}  // namespace

ZelmThread* ZelmFrame::newJob(int job) {
  ZelmThread* thread = new ZelmThread();
  workerThread = thread;
  thread->setProcessBar(&jobChannel->view);
  thread->setJob(job);
  return thread;
}

bool ZelmFrame::startJob(ZelmThread* thread) {
  thread->setJobGate(&jobChannel->gate);
  jobChannel->gate.begin();
  jobActive = true;
  applyEnablingRule();

  wxThreadError error = thread->Create();
  if (error == wxTHREAD_NO_ERROR) {
    // A detached thread that Run() refused may still exist: it is not touched again.
    error = thread->Run();
  } else {
    // Never created, so it cannot delete itself.
    delete thread;
  }
  workerThread = nullptr;
  if (error == wxTHREAD_NO_ERROR) {
    log("Started", false);
    return true;
  }

  const wxString why =
      error == wxTHREAD_NO_RESOURCE
          ? "Could not start the job: out of threads or memory"
          : wxString::Format("Could not start the job (thread error %d)", static_cast<int>(error));
  log(why, false);
  jobChannel->gate.end();
  jobActive = false;
  applyEnablingRule();
  setStatusLine("Status   : " + why);
  return false;
}

void ZelmFrame::OnMenuLoadFile(wxCommandEvent&) {
  if (jobActive) return;
  const wxArrayString paths = fileDialog(
      {"filename to load", "Load file",
       "HEX and BIN files (*.hex;*.bin)|*.hex;*.bin|ALL files (*.*)|*", wxFD_OPEN | wxFD_MULTIPLE});
  if (paths.empty()) return;

  loadedFileName = paths[0];
  log("FilePath " + loadedFileName, false);
  // Only a lower-case ".hex" is converted; any other file is the image itself.
  if (loadedFileName.EndsWith(".hex")) {
    ZelmThread* thread = newJob(ZelmThread::threadJob_LoadFile);
    thread->setStatusText(&jobChannel->view);
    thread->setFileName(ownCopy(loadedFileName));
    startJob(thread);
  }
  setLabelFitted(loadedFileNameText, "Loaded file   : " + loadedFileName);
  setupShowMenu();
}

void ZelmFrame::OnMenuVerifyFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  buttonStopJob->Show();
  const wxString image = imageNameFor(loadedFileName);
  log("binFileName: " + image, false);

  ZelmThread* thread = newJob(ZelmThread::threadJob_Verify);
  thread->setComDevice(ownCopy(comboBoxPort->GetValue()));
  thread->setSerialDescripter(fd);
  thread->setStatusText(&jobChannel->view);
  thread->setFileName(ownCopy(image));
  thread->setRepportWindow(&jobChannel->view);
  startJob(thread);
}

void ZelmFrame::OnMenuWriteFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  buttonStopJob->Show();
  buttonCloseWindow->Show();
  textWindow->Show();
  const wxString image = imageNameFor(loadedFileName);

  ZelmThread* thread = newJob(ZelmThread::threadJob_Program);
  thread->setInterface(interface);
  thread->setComDevice(ownCopy(comboBoxPort->GetValue()));
  thread->setSerialDescripter(fd);
  thread->setStatusText(&jobChannel->view);
  thread->setFileName(ownCopy(image));
  thread->setRepportWindow(&jobChannel->view);
  thread->setFlashLimit(currentChip->flashSize());
  startJob(thread);
}

void ZelmFrame::OnMenuDumpFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  buttonStopJob->Show();
  buttonCloseWindow->Show();
  textWindow->Show();

  const wxArrayString paths = fileDialog({"Filename dumpfile", "VOSKERN_download",
                                          "All files (*.*)|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT});
  if (paths.empty()) return;
  const wxString path = paths[0];
  log("FileName " + wxFileName(path).GetFullName(), false);
  log("FilePath " + path, false);
  startDump(path);
}

void ZelmFrame::OnMenuShowFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  buttonStopJob->Show();
  buttonCloseWindow->Show();
  textWindow->Show();
  log("FileName tempDump", false);
  startDump("tempDump");
}

void ZelmFrame::startDump(const wxString& path) {
  ZelmThread* thread = newJob(ZelmThread::threadJob_Dump);
  thread->setComDevice(ownCopy(comboBoxPort->GetValue()));
  thread->setSerialDescripter(fd);
  thread->setFileName(ownCopy(path));
  thread->setStatusText(&jobChannel->view);
  thread->setRepportWindow(&jobChannel->view);
  startJob(thread);
}

void ZelmFrame::OnMenuEraseFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  const LinkResult result = frameProgrammer.chip_erase();
  if (!result) setStatusLine("Status   : " + result.failure);
}

void ZelmFrame::lockMode(int mode) {
  if (jobActive || !ensurePortOpen()) return;
  LinkResult result = frameProgrammer.writeLockBits(mode, currentChip);
  if (result) {
    // Lock reading opens the port anew; fd follows the engine.
    result = frameProgrammer.readLockBits(currentChip);
    fd = frameProgrammer.getSerialDescripter();
  }
  if (!result) {
    setStatusLine("Status   : " + result.failure);
    return;
  }
  // The mode read back, not the one asked for.
  setLabelFitted(lockBitsText, "Lockmode     : " + currentChip->getLockMode());
}

void ZelmFrame::OnMenuLockMode2(wxCommandEvent&) { lockMode(2); }
void ZelmFrame::OnMenuLockMode3(wxCommandEvent&) { lockMode(3); }
void ZelmFrame::OnMenuLockMode4(wxCommandEvent&) { lockMode(4); }
