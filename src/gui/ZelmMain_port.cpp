// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: port selection, chip detection and the window's own controls.
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstdio>

#include "ChipTable.h"
#include "FileIo.h"
#include "JobResult.h"
#include "ZelmMain.h"

namespace {

// The reason for the status line: the system's text, and for a permission
// refusal how to get the permission.
wxString openFailureReason(const ZelmProgrammer& engine) {
  const int err = engine.openErrno();
  // "Port in use: ..." and the refusal of the program's own terminal stand as they are.
  if (err == EBUSY || engine.openFailure().StartsWith("Port ")) return engine.openFailure();
  if (engine.openFailure().Contains(" is not a serial port")) {
    if (err == ENOTTY || err == 0) return "not a serial port";
    return "not a serial port (" + errnoText(err) + ")";
  }
  if (err == 0)
    return engine.openFailure().empty() ? wxString("reason unknown") : engine.openFailure();
  const wxString prefix = "Could not open port: ";
  wxString text = openFailureText("port", pathBytes(engine.getComDevice()), err);
  if (text.StartsWith(prefix)) text = text.Mid(prefix.length());
  return text;
}

}  // namespace

void ZelmFrame::openPort() {
  const wxString port = comboBoxPort->GetValue();
  // The chip read out belongs to the adapter it was read on: another port's
  // chip may be smaller, or absent, until it is detected.
  if (!openedPort.empty() && port != openedPort) forgetChip();
  frameProgrammer.setComDevice(port);
  frameProgrammer.setupComm();
  fd = frameProgrammer.getSerialDescripter();
  openedPort = port;
  if (fd > 0)
    setStatusLine("Status   : Port " + port);
  else
    showOpenFailure();
  applyEnablingRule();
}

void ZelmFrame::showOpenFailure() {
  setStatusLine("Status   : Cound not open port: " + openFailureReason(frameProgrammer));
}

bool ZelmFrame::ensurePortOpen() {
  if (fd > 0 && comboBoxPort->GetValue() == openedPort) return true;
  openPort();
  return fd > 0;
}

void ZelmFrame::portDetect() {
  comboBoxPort->Clear();
  wxArrayString entries;
  frameProgrammer.getUSBPorts(entries, "ttyU*");
  if (!entries.empty()) {
    comboBoxPort->Append(entries);
    comboBoxPort->SetSelection(0);
  }
  openPort();
  setupShowMenu();
}

void ZelmFrame::OnClickPortDetect(wxCommandEvent&) {
  if (jobActive) return;
  portDetect();
  setupShowMenu();
}

void ZelmFrame::OnComboBoxPortChange(wxCommandEvent&) {
  if (jobActive) return;
  log("Port Changed to: " + comboBoxPort->GetValue(), false);
  openPort();
}

void ZelmFrame::OnClickDetect(wxCommandEvent&) {
  if (jobActive) return;
  if (!ensurePortOpen()) {
    // No port, no chip: the commands of the last one must not stay enabled.
    forgetChip();
    setupShowMenu();
    return;
  }

  currentChip->Init();
  frameProgrammer.setInterface(interface);
  frameProgrammer.setComDevice(comboBoxPort->GetValue());
  frameProgrammer.setSerialDescripter(fd);

  // Detection and lock reading open the port anew; fd follows the engine.
  LinkResult result = frameProgrammer.detectDravik(currentChip.get());
  fd = frameProgrammer.getSerialDescripter();
  if (result) {
    result = frameProgrammer.readLockBits(currentChip.get());
    fd = frameProgrammer.getSerialDescripter();
  }
  if (!result) {
    // A half-read chip is no chip: no read-out, no chip commands.
    forgetChip();
    log("Chip NOT detected: " + result.failure, false);
    setStatusLine("Status   : Chip NOT detected: " + result.failure);
    setupShowMenu();
    return;
  }

  log("Manufacture : " + currentChip->getManufactured(), false);
  log("Chipname     : " + currentChip->getName(), false);
  std::printf("lockbits 0x%x\n", currentChip->lockbits);
  std::printf("chipNameCode 0x%x\n", currentChip->chipNameCode);
  std::printf("manufactureCode 0x%x\n", currentChip->manufactureCode);
  log("Lockmode     : " + currentChip->getLockMode(), false);

  setLabelFitted(manufactureText, "Manufacture : " + currentChip->getManufactured());
  setLabelFitted(chipNameText, "Chipname     : " + currentChip->getName());
  setLabelFitted(lockBitsText, "Lockmode     : " + currentChip->getLockMode());

  // The chip commands need a chip of known size and lock encoding; anything
  // else is reported with what the chip answered.
  if (currentChip->flashSize() != 0) {
    setStatusLine("Status   : Chip detected");
  } else {
    wxString found = wxString::Format("signature 0x%02X 0x%02X", currentChip->manufactureCode,
                                      currentChip->chipNameCode);
    if (currentChip->getManufactured() != "Unknown")
      found += ": " + currentChip->getManufactured() + ", but not an " +
               joinWords(chipNames(), ", ", " or ");
    log("Chip NOT detected (" + found + ")", false);
    setStatusLine("Status   : Chip NOT detected (" + found + ")");
  }
  setupShowMenu();
}

void ZelmFrame::forgetChip() {
  currentChip->Init();
  setLabelFitted(manufactureText, "Manufacture : ");
  setLabelFitted(chipNameText, "Chipname    : ");
  setLabelFitted(lockBitsText, "Lockmode   : ");
}

void ZelmFrame::OnClickCloseWindow(wxCommandEvent&) {
  buttonCloseWindow->Hide();
  textWindow->Hide();
}

// A stop belongs to the running job: pressed while none runs, it would cancel the next one.
void ZelmFrame::OnClickStopJob(wxCommandEvent&) {
  if (!jobActive) return;
  frameProgrammer.setJobEnable(false);
  // A reload does not stop, but the command waiting for it must not start.
  if (afterReload != AfterReload::Nothing) afterReloadStopped = true;
}

void ZelmFrame::OnMenuAbout(wxCommandEvent&) {
  wxMessageBox(wxString("Programmer for \n89S51,89S52 and 89S8253 \n") + kHomePage + "\n\n" +
                   kAboutNameAndLicence,
               "About", wxOK, this);
}

void ZelmFrame::OnMenuQuit(wxCommandEvent&) { Close(false); }
