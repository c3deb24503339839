// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: static state, layout, start-up and the enabling rule.
#include "ZelmMain.h"

#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/font.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <string>

#include "ActivityLog.h"
#include "CloseSignals.h"
#include "FileIo.h"
#include "ReplyParser.h"
#include "WindowJobView.h"
#include "ZelmThread.h"

// Identifiers first: the event table below is built from them.
const long ZelmFrame::ID_buttonDetect = wxNewId();
const long ZelmFrame::ID_buttonPortDetect = wxNewId();
const long ZelmFrame::ID_buttonCloseWindow = wxNewId();
const long ZelmFrame::ID_buttonStopJob = wxNewId();
const long ZelmFrame::ID_comboBoxPort = wxNewId();
const long ZelmFrame::ID_Gauge = wxNewId();
const long ZelmFrame::ID_TextWindow = wxNewId();

const long idMenuLoadFile = wxNewId();
const long idMenuShowLoadedFile = wxNewId();
const long idMenuShowLogFile = wxNewId();
const long idMenuQuit = wxNewId();
const long idMenuVerifyFlash = wxNewId();
const long idMenuWriteFlash = wxNewId();
const long idMenuEraseFlash = wxNewId();
const long idMenuDumpFlash = wxNewId();
const long idMenuShowFlash = wxNewId();
const long idMenuLockMode2 = wxNewId();
const long idMenuLockMode3 = wxNewId();
const long idMenuLockMode4 = wxNewId();
const long idMenuAbout = wxNewId();

wxArrayString comboBoxPortChoices;
std::unique_ptr<Dravik> currentChip = std::make_unique<Dravik>();
int fd = 0;
int interface = 0;
wxMenu* fileMenu = nullptr;
wxMenu* flashMenu = nullptr;
wxMenu* lockMenu = nullptr;
wxMenu* helpMenu = nullptr;

// clang-format off
wxBEGIN_EVENT_TABLE(ZelmFrame, wxFrame)
  EVT_MENU(idMenuQuit, ZelmFrame::OnMenuQuit)
  EVT_MENU(idMenuLoadFile, ZelmFrame::OnMenuLoadFile)
  EVT_MENU(idMenuShowLogFile, ZelmFrame::OnMenuShowLogFile)
  EVT_MENU(idMenuShowLoadedFile, ZelmFrame::OnMenuShowLoadedFile)
  EVT_MENU(idMenuVerifyFlash, ZelmFrame::OnMenuVerifyFlash)
  EVT_MENU(idMenuWriteFlash, ZelmFrame::OnMenuWriteFlash)
  EVT_MENU(idMenuDumpFlash, ZelmFrame::OnMenuDumpFlash)
  EVT_MENU(idMenuShowFlash, ZelmFrame::OnMenuShowFlash)
  EVT_MENU(idMenuEraseFlash, ZelmFrame::OnMenuEraseFlash)
  EVT_MENU(idMenuLockMode2, ZelmFrame::OnMenuLockMode2)
  EVT_MENU(idMenuLockMode3, ZelmFrame::OnMenuLockMode3)
  EVT_MENU(idMenuLockMode4, ZelmFrame::OnMenuLockMode4)
  EVT_MENU(idMenuAbout, ZelmFrame::OnMenuAbout)
  EVT_COMBOBOX(ID_comboBoxPort, ZelmFrame::OnComboBoxPortChange)
wxEND_EVENT_TABLE()

ZelmProgrammer frameProgrammer;
// clang-format on

const char* const kHomePage = "https://example.org/zelmprogrammer";
#ifndef ZELM_VERSION
#define ZELM_VERSION "unknown"
#endif
const char* const kAboutNameAndLicence =
    "ZelmProgrammer " ZELM_VERSION
    "\nFree software under the GNU General Public License, version 3 or later "
    "(GPL-3.0-or-later)";

namespace {

// A job asked to stop on window close still finishes what it has begun: at
// worst an erase ("p", "e", "r"), then "p", "w", the closing "w" and "r", each
// answered just inside its bound. The margin covers the thread's own end.
constexpr int kCloseWaitMs = kEraseReplyTimeoutMs + 6 * kReplyTimeoutMs + 1000;

wxFont fontA(int points) {
  return wxFont(points, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Arial",
                wxFONTENCODING_DEFAULT);
}

// GTK's button padding leaves a 20 x 20 button no room for its label.
class CompactButton : public wxButton {
 public:
  CompactButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                const wxSize& size)
      : wxButton(parent, id, label, pos, size, 0) {
#ifdef __WXGTK3__
    GTKApplyCssStyle("*{padding:0;min-width:0;min-height:0;}");
#endif
  }
};

}  // namespace

wxArrayString showFileDialog(const FileDialogRequest& request) {
  wxFileDialog dialog(nullptr, request.message, request.defaultDir, wxEmptyString, request.wildcard,
                      request.style);
  wxArrayString paths;
  if (dialog.ShowModal() == wxID_CANCEL) return paths;
  // With wxFD_MULTIPLE, GetPath() comes back empty on GTK.
  if (request.style & wxFD_MULTIPLE)
    dialog.GetPaths(paths);
  else
    paths.Add(dialog.GetPath());
  return paths;
}

ZelmFrame::ZelmFrame(wxWindow* parent, wxWindowID id)
    : wxFrame(parent, id, wxEmptyString, wxDefaultPosition, wxSize(900, 400), wxDEFAULT_FRAME_STYLE,
              "id"),
      jobChannel(new JobChannel(this)) {
  // The stop button reaches the job through the window's engine.
  jobProgrammer.setStopToken(frameProgrammer.stopToken());
  wxMenuBar* menuBar = new wxMenuBar();
  fileMenu = new wxMenu();
  flashMenu = new wxMenu();
  lockMenu = new wxMenu();
  helpMenu = new wxMenu();

  fileMenu->Append(idMenuLoadFile, "&Load", "Load file");
  fileMenu->Append(idMenuShowLogFile, "&Show log file", "Show log file");
  fileMenu->Append(idMenuShowLoadedFile, "&Show loaded file", "Show loaded file");
  fileMenu->Append(idMenuQuit, "&Quit", "Quit the application");
  flashMenu->Append(idMenuVerifyFlash, "&Verify", "Verify");
  flashMenu->Append(idMenuWriteFlash, "&Write", "Write");
  flashMenu->Append(idMenuDumpFlash, "&Dump to file", "Dump");
  flashMenu->Append(idMenuShowFlash, "&Show", "Show");
  flashMenu->Append(idMenuEraseFlash, "&Erase", "Erase");
  lockMenu->Append(idMenuLockMode2, "&Mode2", "Mode 2");
  lockMenu->Append(idMenuLockMode3, "&Mode3", "Mode 3");
  lockMenu->Append(idMenuLockMode4, "&Mode4", "Mode 4");
  helpMenu->Append(idMenuAbout, "&About", "About");

  menuBar->Append(fileMenu, "&File");
  menuBar->Append(flashMenu, "&Flash");
  menuBar->Append(lockMenu, "&Lock");
  menuBar->Append(helpMenu, "&Help");
  SetMenuBar(menuBar);

  // Each static text gets its font after creation and must then grow to it.
  const auto staticText = [this](const wxString& label, const wxPoint& pos, const wxSize& size,
                                 int points) {
    wxStaticText* text = new wxStaticText(this, wxID_ANY, label, pos, size, 0);
    text->SetFont(fontA(points));
    setLabelFitted(text, label);
    return text;
  };

  // Enter in the box opens a typed port name, as a selection does.
  comboBoxPort = new wxComboBox(this, ID_comboBoxPort, "Port", wxPoint(10, 10), wxSize(150, 25),
                                comboBoxPortChoices, wxTE_PROCESS_ENTER);
  buttonPortDetect = new wxButton(this, ID_buttonPortDetect, "Detect USB ports", wxPoint(160, 10),
                                  wxSize(130, 25), 0);
  manufactureText = staticText("Manufacture : ", wxPoint(10, 70), wxDefaultSize, 20);
  chipNameText = staticText("Chipname    : ", wxPoint(10, 100), wxDefaultSize, 20);
  lockBitsText = staticText("Lockmode   : ", wxPoint(10, 130), wxDefaultSize, 20);
  loadedFileNameText = staticText("Loaded file   : ", wxPoint(10, 180), wxDefaultSize, 15);
  textWindow = new wxTextCtrl(this, ID_TextWindow, wxEmptyString, wxPoint(550, 10),
                              wxSize(300, 280), wxTE_MULTILINE);
  buttonCloseWindow =
      new CompactButton(this, ID_buttonCloseWindow, "X", wxPoint(860, 10), wxSize(20, 20));
  buttonDetect =
      new wxButton(this, ID_buttonDetect, "Detect chip", wxPoint(10, 250), wxDefaultSize, 0);
  progressText = staticText("Progress", wxPoint(350, 265), wxSize(900, 25), 20);
  processBar = new wxGauge(this, ID_Gauge, 100, wxPoint(10, 300), wxSize(850, 25), wxGA_HORIZONTAL);
  buttonStopJob = new CompactButton(this, ID_buttonStopJob, "X", wxPoint(865, 300), wxSize(20, 20));
  // The status line keeps its width whatever it says: a long text ends in an
  // ellipsis at the window's edge, and its tooltip holds all of it.
  statusText = new wxStaticText(this, wxID_ANY, "Status   : ", wxPoint(10, 330), wxSize(900, 25),
                                wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  statusText->SetFont(fontA(20));
  statusText->SetSize(statusText->GetSize().x,
                      std::max({statusText->GetBestSize().y,
                                statusText->GetTextExtent(statusText->GetLabel()).y, 25}));
  statusText->SetToolTip(statusText->GetLabel());

  // The frame's 900 x 400 include what the window manager puts around it;
  // the controls need their room inside.
  SetClientSize(neededClientSize());
  fitStatusLine();
  Bind(wxEVT_SIZE, &ZelmFrame::OnSize, this);

  Bind(wxEVT_BUTTON, &ZelmFrame::OnClickDetect, this, ID_buttonDetect);
  Bind(wxEVT_BUTTON, &ZelmFrame::OnClickPortDetect, this, ID_buttonPortDetect);
  Bind(wxEVT_BUTTON, &ZelmFrame::OnClickCloseWindow, this, ID_buttonCloseWindow);
  Bind(wxEVT_BUTTON, &ZelmFrame::OnClickStopJob, this, ID_buttonStopJob);
  Bind(wxEVT_TEXT_ENTER, &ZelmFrame::OnComboBoxPortChange, this, ID_comboBoxPort);
  setupDesktop();

  setupFromConfig();
  log("userId " + wxGetUserId(), false);
  // loadFile made config.cfg the loaded file; the program starts with none.
  loadedFileName = wxEmptyString;
  setupShowMenu();
  log("Program started", true);
  portDetect();
  closeOnSignals = std::make_unique<CloseOnSignals>(this);
}

ZelmFrame::~ZelmFrame() {
  // Whatever the job still reports from here on reaches no widget.
  jobChannel->view.detach();
  if (!jobChannel->gate.running()) return;

  frameProgrammer.setJobEnable(false);
  if (!jobChannel->gate.waitIdle(kCloseWaitMs)) {
    // The job still holds the gate and the view: they must outlive it.
    (void)jobChannel.release();
    return;
  }
  // The job may have ended before it saw the stop; the next window's jobs must run.
  frameProgrammer.setJobEnable(true);
}

void ZelmFrame::setupShowMenu() {
  applyVisibilityRule();
  applyEnablingRule();
}

void ZelmFrame::applyVisibilityRule() {
  buttonCloseWindow->Hide();
  textWindow->Hide();
  // The stop button is the running job's: the enabling rule shows it while one runs.
  if (!jobActive) buttonStopJob->Hide();
}

void ZelmFrame::applyEnablingRule() {
  const bool fileLoaded = !loadedFileName.empty();
  // A chip of known size and lock encoding: the rest would erase, write or
  // lock a chip the program cannot describe.
  const bool chipDetected = currentChip->flashSize() != 0;

  fileMenu->Enable(idMenuShowLoadedFile, fileLoaded);
  for (long item : {idMenuEraseFlash, idMenuDumpFlash}) flashMenu->Enable(item, chipDetected);
  for (long item : {idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
    lockMenu->Enable(item, chipDetected);
  flashMenu->Enable(idMenuWriteFlash, fileLoaded && chipDetected);
  flashMenu->Enable(idMenuVerifyFlash, fileLoaded && chipDetected);
  // Only -1 counts: fd is 0 before the first opening.
  buttonDetect->Enable(fd != -1);

  // One exchange at a time: while a job drives the adapter nothing else may.
  const bool idle = !jobActive;
  comboBoxPort->Enable(idle);
  buttonPortDetect->Enable(idle);
  fileMenu->Enable(idMenuLoadFile, idle);
  flashMenu->Enable(idMenuShowFlash, idle);
  if (jobActive) {
    buttonDetect->Disable();
    for (long item : {idMenuVerifyFlash, idMenuWriteFlash, idMenuDumpFlash, idMenuEraseFlash})
      flashMenu->Enable(item, false);
    for (long item : {idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
      lockMenu->Enable(item, false);
  }
  buttonStopJob->Show(jobActive);
  buttonStopJob->Enable(jobActive);
}

void ZelmFrame::jobFinished() {
  // The thread opens the gate right after its last report; a new job may
  // only start once it has.
  if (!jobChannel->gate.waitIdle(kReplyTimeoutMs)) {
    CallAfter(&ZelmFrame::jobFinished);
    return;
  }
  jobActive = false;
  // A stop pressed as the job ended found nothing left to stop; it must not
  // cancel the next job.
  frameProgrammer.setJobEnable(true);
  const int job = runningJob;
  runningJob = 0;
  if (job == ZelmThread::threadJob_LoadFile) {
    // The load job reports "OK" only when the image is complete under its name.
    if (runningJobStatus == "OK")
      loadSucceeded(pendingImage);
    else
      loadFailed(runningJobStatus.empty() ? wxString("the conversion ended without a result")
                                          : runningJobStatus);
  }
  applyEnablingRule();
  if (job == ZelmThread::threadJob_LoadFile) reloadEnded();
}

void ZelmFrame::jobStatus(const wxString& text) {
  runningJobStatus = text;
  setStatusLine(text);
}

void ZelmFrame::setupFromConfig() {
  // Nothing in the file is used; a missing file is the one thing the user sees.
  loadFile("config.cfg");
}

wxString ZelmFrame::loadFile(const wxString& fileName) {
  if (!wxFileExists(fileName)) {
    wxMessageBox("Fil: " + fileName + " findes ikke.", "Fejl", wxOK | wxCENTRE, this);
    return wxEmptyString;
  }
  loadedFileName = fileName;

  // A FIFO or a device of that name would block start-up: only a regular file is read.
  std::string bytes;
  wxString error;
  if (!readRegularFile(fileName, bytes, kMaxTextFileSize, error)) {
    log(error, false);
    return wxEmptyString;
  }

  // Every line comes back ended by a line feed, the last one included.
  wxString content = fromLatin1(bytes);
  if (!content.empty() && !content.EndsWith("\n")) content += "\n";
  return content;
}

void ZelmFrame::log(const wxString& logline, bool clear) { writeLogEntry(logline, clear); }

wxSize ZelmFrame::neededClientSize() const {
  // The widths of "Progress" and the status line are theirs, not room needed:
  // "Progress" draws its word only, the status line is fitted to the window.
  int right = kMinClientWidth - kClientMargin;
  int bottom = 0;
  for (const wxWindow* child : GetChildren()) {
    if (child->IsTopLevel() || child == GetMenuBar()) continue;
    const wxRect box = child->GetRect();
    if (child != progressText && child != statusText) right = std::max(right, box.GetRight() + 1);
    bottom = std::max(bottom, box.GetBottom() + 1);
  }
  const wxSize word = progressText->GetTextExtent(progressText->GetLabel());
  right = std::max(right, progressText->GetPosition().x + word.x);
  return wxSize(right + kClientMargin, bottom + kClientMargin);
}

void ZelmFrame::fitStatusLine() {
  const int width = GetClientSize().x - statusText->GetPosition().x - kClientMargin;
  statusText->SetSize(std::max(width, 0), statusText->GetSize().y);
}

void ZelmFrame::OnSize(wxSizeEvent& event) {
  fitStatusLine();
  event.Skip();
}

void ZelmFrame::setStatusLine(const wxString& text) {
  statusText->SetLabel(text);
  statusText->SetToolTip(text);
}

void ZelmFrame::setLabelFitted(wxStaticText* text, const wxString& label) {
  text->SetLabel(label);
  // GTK reports the best size of the old font until the label is drawn, so
  // the label's extent in the text's own font counts too; and a text never
  // shrinks below the size it was created with.
  text->InvalidateBestSize();
  const wxSize best = text->GetBestSize();
  const wxSize extent = text->GetTextExtent(label);
  const wxSize minimum = text->GetMinSize();
  text->SetSize(std::max({best.x, extent.x, minimum.x}), std::max({best.y, extent.y, minimum.y}));
}
