// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: load, the flash jobs, erase and the lock modes.
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "FileIo.h"
#include "ImageFile.h"
#include "JobResult.h"
#include "WindowJobView.h"
#include "ZelmMain.h"
#include "ZelmThread.h"

ZelmThread* ZelmFrame::newJob(int job) {
  ZelmThread* thread = new ZelmThread();
  workerThread = thread;
  thread->setProcessBar(&jobChannel->view);
  thread->setJob(job);
  runningJob = job;
  return thread;
}

bool ZelmFrame::startJob(ZelmThread* thread) {
  thread->setJobGate(&jobChannel->gate);
  // No job runs, so no stop can be meant for this one.
  frameProgrammer.setJobEnable(true);
  jobChannel->gate.begin();
  jobActive = true;
  runningJobStatus.clear();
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
  runningJob = 0;
  applyEnablingRule();
  setStatusLine("Status   : " + why);
  return false;
}

void ZelmFrame::OnMenuLoadFile(wxCommandEvent&) {
  if (jobActive) return;
  const wxArrayString paths = fileDialog(
      {"filename to load", dialogFolder(),
       "HEX and BIN files (*.hex;*.ihx;*.ihex;*.HEX;*.bin)|*.hex;*.ihx;*.ihex;*.HEX;*.bin|"
       "ALL files (*.*)|*",
       wxFD_OPEN | wxFD_MULTIPLE});
  if (paths.empty()) return;
  loadPath(paths[0]);
}

bool ZelmFrame::loadPath(const wxString& path) {
  if (jobActive) return false;
  loadedFileName = path;
  // Taken before the file is read: a rebuild while it is read shows as a change.
  loadedStamp = fileStamp(path);
  log("FilePath " + path, false);
  // Until this load is through, no earlier image may be programmed.
  imageFileName.clear();
  loadFailure.clear();
  setLabelFitted(loadedFileNameText, "Loaded file   : " + path);
  // The report area covers the end of a long path.
  loadedFileNameText->SetToolTip(path);

  // Intel HEX is known by its content, whatever the name: the load job writes
  // its image beside it. Anything else is the image itself.
  const bool isHex = fileLooksLikeIntelHex(path);
  if (isHex) {
    ZelmThread* thread = newJob(ZelmThread::threadJob_LoadFile);
    thread->setStatusText(&jobChannel->view);
    thread->setFileName(path);
    pendingImage = imageFileForLoad(path, true);
    if (!startJob(thread)) loadFailed("the load job did not start");
  } else {
    // Read through once: a FIFO, a device, a directory or an unreadable file
    // is refused here, never left for Write to meet.
    const LoadedImage image = loadImage(path, ImageFormat::Bin);
    if (image)
      loadSucceeded(imageFileForLoad(path, false));
    else
      loadFailed(image.error);
  }
  setupShowMenu();
  return true;
}

wxString ZelmFrame::dialogFolder() const {
  // The working folder may be the program's own hidden one: the user's files
  // are beside the file last loaded, or under the home folder.
  if (!loadedFileName.empty()) {
    const wxString folder = wxFileName(loadedFileName).GetPath();
    if (!folder.empty() && wxDirExists(folder)) return folder;
  }
  return wxGetHomeDir();
}

void ZelmFrame::loadSucceeded(const wxString& image) {
  imageFileName = image;
  loadFailure.clear();
  if (image == loadedFileName) {
    log("Image " + image, false);
    setStatusLine("Status   : Loaded " + wxFileName(image).GetFullName());
  } else {
    log("Image " + image + " written from " + loadedFileName, false);
  }
  showImageChecksums(image);
}

void ZelmFrame::loadFailed(const wxString& why) {
  imageFileName.clear();
  loadFailure = why;
  log("Load of " + loadedFileName + " failed: " + why, false);
  // The load job has shown its own result; a load refused here has not.
  if (runningJobStatus != why) setStatusLine("Status   : " + why);
}

bool ZelmFrame::imageUsable(const wxString& command) {
  wxString why;
  if (!loadFailure.empty())
    why = command + " refused: the load of " + loadedFileName + " failed (" + loadFailure +
          "); load a file again";
  else if (imageFileName.empty())
    why = command + " refused: no image loaded";
  if (why.empty()) return true;
  log(why, false);
  setStatusLine("Status   : " + why);
  return false;
}

bool ZelmFrame::dumpTargetUsable(const wxString& path) {
  wxString error;
  if (writableAsRegularFile(path, error)) return true;
  const wxString why = "Dump refused: " + error;
  log(why, false);
  setStatusLine("Status   : " + why);
  return false;
}

void ZelmFrame::OnMenuVerifyFlash(wxCommandEvent&) {
  if (jobActive || reloadIfChanged(AfterReload::Verify)) return;
  startVerify();
}

void ZelmFrame::startVerify() {
  if (jobActive || !imageUsable("Verify") || !ensurePortOpen()) return;
  const wxString image = imageFileName;
  log("binFileName: " + image, false);

  ZelmThread* thread = newJob(ZelmThread::threadJob_Verify);
  thread->setComDevice(comboBoxPort->GetValue());
  thread->setSerialDescripter(fd);
  thread->setStatusText(&jobChannel->view);
  thread->setFileName(image);
  thread->setRepportWindow(&jobChannel->view);
  startJob(thread);
}

void ZelmFrame::OnMenuWriteFlash(wxCommandEvent&) {
  if (jobActive || reloadIfChanged(AfterReload::Write)) return;
  startWrite();
}

void ZelmFrame::startWrite() {
  if (jobActive || !imageUsable("Write") || !ensurePortOpen()) return;
  buttonCloseWindow->Show();
  textWindow->Show();

  ZelmThread* thread = newJob(ZelmThread::threadJob_Program);
  thread->setInterface(interface);
  thread->setComDevice(comboBoxPort->GetValue());
  thread->setSerialDescripter(fd);
  thread->setStatusText(&jobChannel->view);
  thread->setFileName(imageFileName);
  thread->setRepportWindow(&jobChannel->view);
  thread->setFlashLimit(currentChip->flashSize());
  startJob(thread);
}

void ZelmFrame::OnMenuDumpFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  buttonCloseWindow->Show();
  textWindow->Show();

  // A HEX name gets the flash as Intel HEX, any other name as a binary image.
  const wxArrayString paths =
      fileDialog({"Filename dumpfile", dialogFolder(),
                  "Binary images (*.bin)|*.bin|Intel HEX files (*.hex)|*.hex|All files (*)|*",
                  wxFD_SAVE | wxFD_OVERWRITE_PROMPT});
  if (paths.empty()) return;
  const wxString& path = paths[0];
  log("FileName " + wxFileName(path).GetFullName(), false);
  log("FilePath " + path, false);
  startDump(path);
}

void ZelmFrame::OnMenuShowFlash(wxCommandEvent&) {
  if (jobActive) return;
  if (!ensurePortOpen()) {
    log("Show: no port open: " + statusText->GetLabel().Mid(wxString("Status   : ").length()),
        false);
    return;
  }
  buttonCloseWindow->Show();
  textWindow->Show();
  log("FileName tempDump", false);
  startDump("tempDump");
}

void ZelmFrame::startDump(const wxString& path) {
  if (!dumpTargetUsable(path)) return;
  ZelmThread* thread = newJob(ZelmThread::threadJob_Dump);
  thread->setComDevice(comboBoxPort->GetValue());
  thread->setSerialDescripter(fd);
  thread->setFileName(path);
  thread->setStatusText(&jobChannel->view);
  thread->setRepportWindow(&jobChannel->view);
  startJob(thread);
}

void ZelmFrame::OnMenuEraseFlash(wxCommandEvent&) {
  if (jobActive || !ensurePortOpen()) return;
  LinkResult result = frameProgrammer.chip_erase();
  if (!result) {
    log("Erase failed: " + result.failure, false);
    setStatusLine("Status   : " + result.failure);
    return;
  }
  log("Chip erased", false);
  // An erase clears the lock bits too: show what the chip now says.
  result = frameProgrammer.readLockBits(currentChip.get());
  fd = frameProgrammer.getSerialDescripter();
  if (!result) {
    log("Lock bits after the erase could not be read: " + result.failure, false);
    setStatusLine("Status   : " + result.failure);
    return;
  }
  setLabelFitted(lockBitsText, "Lockmode     : " + currentChip->getLockMode());
}

void ZelmFrame::lockMode(int mode) {
  if (jobActive || !ensurePortOpen()) return;
  LinkResult result = frameProgrammer.writeLockBits(mode, currentChip.get());
  if (result) {
    // Lock reading opens the port anew; fd follows the engine.
    result = frameProgrammer.readLockBits(currentChip.get());
    fd = frameProgrammer.getSerialDescripter();
  }
  if (!result) {
    log(wxString::Format("Lock mode %d failed: ", mode) + result.failure, false);
    setStatusLine("Status   : " + result.failure);
    return;
  }
  // The mode read back, not the one asked for.
  setLabelFitted(lockBitsText, "Lockmode     : " + currentChip->getLockMode());
}

void ZelmFrame::OnMenuLockMode2(wxCommandEvent&) { lockMode(2); }
void ZelmFrame::OnMenuLockMode3(wxCommandEvent&) { lockMode(3); }
void ZelmFrame::OnMenuLockMode4(wxCommandEvent&) { lockMode(4); }
