// The main window: port selection, chip detection and the window's own controls.
#include <wx/msgdlg.h>

#include <cstdio>

#include "ZelmMain.h"

void ZelmFrame::openPort() {
  const wxString port = comboBoxPort->GetValue();
  frameProgrammer.setComDevice(port);
  frameProgrammer.setupComm();
  fd = frameProgrammer.getSerialDescripter();
  openedPort = port;
  if (fd > 0)
    setStatusLine("Status   : Port " + port);
  else
    setStatusLine("Status   : Cound not open port");
  applyEnablingRule();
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
  if (!ensurePortOpen()) return;

  currentChip->Init();
  frameProgrammer.setInterface(interface);
  frameProgrammer.setComDevice(comboBoxPort->GetValue());
  frameProgrammer.setSerialDescripter(fd);

  // Detection and lock reading open the port anew; fd follows the engine.
  LinkResult result = frameProgrammer.detectDravik(currentChip);
  fd = frameProgrammer.getSerialDescripter();
  if (result) {
    result = frameProgrammer.readLockBits(currentChip);
    fd = frameProgrammer.getSerialDescripter();
  }
  if (!result) {
    // A half-read chip is no chip: no read-out, no chip commands.
    currentChip->Init();
    setLabelFitted(manufactureText, "Manufacture : ");
    setLabelFitted(chipNameText, "Chipname    : ");
    setLabelFitted(lockBitsText, "Lockmode   : ");
    setStatusLine("Status   : " + result.failure);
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

  const bool detected =
      !(currentChip->getManufactured() == "Unknown" && currentChip->getName() == "Unknown");
  setStatusLine(detected ? "Status   : Chip detected" : "Status   : Chip NOT detected");
  setupShowMenu();
}

void ZelmFrame::OnClickCloseWindow(wxCommandEvent&) {
  buttonCloseWindow->Hide();
  textWindow->Hide();
}

void ZelmFrame::OnClickStopJob(wxCommandEvent&) { frameProgrammer.setJobEnable(false); }

void ZelmFrame::OnMenuAbout(wxCommandEvent&) {
  wxMessageBox(wxString("Programmer for \n89S51,89S52 and 89S8253 \n") + kHomePage, "About", wxOK,
               this);
}

void ZelmFrame::OnMenuQuit(wxCommandEvent&) { Close(false); }
