// SPDX-License-Identifier: GPL-3.0-or-later
// The station's operator side: the lot's entries, Retry failed, the
// supervisor's password, keys, signals and the full-screen view.
#include <unistd.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>
#include <wx/utils.h>
#include <wx/wrapsizer.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FileIo.h"
#include "ImageChecksums.h"
#include "LotSummary.h"
#include "PortName.h"
#include "StationBookkeeping.h"
#include "StationFrame.h"
#include "StationLayout.h"
#include "StationOperator.h"
#include "WxStrings.h"

namespace {

// A file the run will write: there and writable, or its folder is.
bool writable(const std::string& path, std::string& why) {
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) == 0 && !wxDirExists(wx(path))) return true;
    why = wxDirExists(wx(path)) ? "it is a folder" : std::strerror(EACCES);
    return false;
  }
  const std::string folder = stationFolderOf(path);
  if (access(folder.c_str(), W_OK | X_OK) == 0) return true;
  why = folder + ": " + std::strerror(errno);
  return false;
}

}  // namespace

void StationFrame::buildLotPanel(wxWindow* parent) {
  lotPanel = new wxPanel(parent);
  auto* row = new wxWrapSizer(wxHORIZONTAL);
  auto add = [&](wxWindow* w, int gap = 6) {
    row->Add(w, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 2);
    row->AddSpacer(gap);
  };
  auto pair = [&](const char* text, wxWindow* control, int gap = 12) {
    auto* both = new wxBoxSizer(wxHORIZONTAL);
    both->Add(new wxStaticText(lotPanel, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    both->Add(control, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(both, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 2);
    row->AddSpacer(gap);
  };
  startButton = new wxButton(lotPanel, wxID_ANY, "Start");
  autoButton = new wxButton(lotPanel, wxID_ANY, "Auto");
  stopButton = new wxButton(lotPanel, wxID_ANY, "Stop");
  retryButton = new wxButton(lotPanel, wxID_ANY, "Retry failed");
  startButton->SetToolTip("Start (F5 or Space)");
  stopButton->SetToolTip("Stop (Esc)");
  add(startButton);
  add(autoButton);
  add(stopButton);
  add(retryButton, 18);
  // Fit for a scanner that types and presses Enter: Enter goes to the next entry.
  auto entry = [&](int width, const char* hint) {
    auto* text = new wxTextCtrl(lotPanel, wxID_ANY, "", wxDefaultPosition, wxSize(width, -1),
                                wxTE_PROCESS_ENTER);
    text->SetHint(hint);
    text->Bind(wxEVT_TEXT_ENTER, &StationFrame::OnLotEnter, this);
    return text;
  };
  lotText = entry(130, "scan the lot");
  workOrderText = entry(110, "");
  operatorText = entry(100, "");
  lotSizeText = entry(56, "any");
  lotSizeText->SetToolTip("Boards to pass in this lot; empty for no limit");
  pair("Lot:", lotText);
  pair("Work order:", workOrderText);
  pair("Operator:", operatorText);
  pair("Lot size:", lotSizeText);
  // A new lot, or a new size, counts its passes afresh.
  for (wxTextCtrl* text : {lotText, lotSizeText})
    text->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
      lotPassed = 0;
      lotComplete = false;
      lotStartMs = 0;
      enableCommands();
    });
  soundCheck = new wxCheckBox(lotPanel, wxID_ANY, "Sound");
  soundCheck->SetValue(true);
  soundCheck->SetToolTip("A signal on a failure and at the end of a lot");
  add(soundCheck, 18);
  portLabelText = new wxStaticText(lotPanel, wxID_ANY, "Port:");
  portText = new wxTextCtrl(lotPanel, wxID_ANY, "", wxDefaultPosition, wxSize(170, -1),
                            wxTE_PROCESS_ENTER);
  portText->SetHint("/dev/ttyUSB4 or sim:89S52");
  auto* port = new wxBoxSizer(wxHORIZONTAL);
  port->Add(portLabelText, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  port->Add(portText, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  addPortButton = new wxButton(lotPanel, wxID_ANY, "Add port");
  port->Add(addPortButton, 0, wxALIGN_CENTER_VERTICAL);
  row->Add(port, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 2);
  row->AddSpacer(12);
  supervisorButton = new wxButton(lotPanel, wxID_ANY, "Supervisor...");
  add(supervisorButton);
  lotPanel->SetSizer(row);
}

long StationFrame::lotSize() const {
  const std::string text = utf8(lotSizeText->GetValue());
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::atol(text.c_str());
}

void StationFrame::OnLotEnter(wxCommandEvent& event) {
  wxWindow* from = dynamic_cast<wxWindow*>(event.GetEventObject());
  wxWindow* next = from == lotText         ? static_cast<wxWindow*>(workOrderText)
                   : from == workOrderText ? static_cast<wxWindow*>(operatorText)
                   : from == operatorText  ? static_cast<wxWindow*>(lotSizeText)
                                           : static_cast<wxWindow*>(startButton);
  if (next->IsEnabled()) next->SetFocus();
}

void StationFrame::showMode() {
  const bool locked = operatorOnly;
  setupPanel->Show(!locked && !viewOnly);
  jobPanel->Show(!viewOnly);
  lotPanel->Show(!viewOnly);
  statusText->Show(!viewOnly);
  resetButton->Show(!viewOnly);
  supervisorButton->Show(locked);
  // The operator runs the job as it is: no other image, job or port.
  for (wxWindow* w : std::vector<wxWindow*>{portLabelText, portText, addPortButton})
    w->Show(!locked);
  if (locked) {
    loadButton->Disable();
    openJobButton->Disable();
  }
  lotPanel->Layout();
  GetChildren().front()->Layout();
  Layout();
  layoutTiles();
}

bool StationFrame::unlockSupervisor() {
  std::string stored, error;
  if (!readSupervisorHash(stored, error)) {
    wxMessageBox(wx(error), "Supervisor", wxOK | wxICON_ERROR, this);
    return false;
  }
  if (stored.empty()) {
    // None set yet: the first supervisor sets one; only its hash is kept.
    wxPasswordEntryDialog first(this,
                                "No supervisor password is set. Enter a new one (8 characters "
                                "or more); only its PBKDF2 hash is kept in\n" +
                                    wx(stationConfigPath()),
                                "Set the supervisor password");
    if (first.ShowModal() != wxID_OK) return false;
    const std::string password = utf8(first.GetValue());
    if (password.size() < 8) {
      status("The supervisor password needs 8 characters or more");
      return false;
    }
    const std::string hash = supervisorHash(password);
    if (hash.empty() || !writeSupervisorHash(hash, error)) {
      status(hash.empty() ? "The password could not be hashed" : error);
      return false;
    }
  } else {
    wxPasswordEntryDialog ask(this, "Supervisor password:", "Supervisor");
    if (ask.ShowModal() != wxID_OK) return false;
    if (!supervisorPasswordMatches(utf8(ask.GetValue()), stored)) {
      status("Wrong supervisor password");
      return false;
    }
  }
  operatorOnly = false;
  lockJob(jobLocked);
  showMode();
  enableCommands();
  status("Supervisor: every control is unlocked until the window closes");
  return true;
}

void StationFrame::OnClickSupervisor(wxCommandEvent&) { unlockSupervisor(); }

bool StationFrame::retryFailed() {
  retryOnly = true;
  if (startBoards(false)) return true;
  retryOnly = false;
  return false;
}

void StationFrame::OnClickRetry(wxCommandEvent&) { retryFailed(); }

void StationFrame::setOperatorView(bool on) {
  viewOnly = on;
  ShowFullScreen(on, wxFULLSCREEN_ALL);
  showMode();
}

void StationFrame::OnKey(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  wxWindow* focus = FindFocus();
  const bool typing = dynamic_cast<wxTextCtrl*>(focus) != nullptr ||
                      (focus && dynamic_cast<wxTextCtrl*>(focus->GetParent()) != nullptr);
  if (event.GetModifiers() == wxMOD_CONTROL && (key == 'O' || key == 'Q')) {
    if (key == 'Q') {
      Close(false);
    } else if (openJobButton->IsEnabled()) {
      wxCommandEvent click(wxEVT_BUTTON, openJobButton->GetId());
      OnClickOpenJob(click);
    }
    return;
  }
  if (event.HasAnyModifiers()) {
    event.Skip();
    return;
  }
  if (key == WXK_F5 || (key == WXK_SPACE && !typing)) {
    if (startButton->IsEnabled()) startBoards(false);
    return;
  }
  if (key == WXK_ESCAPE) {
    stopBoards();
    for (auto& t : tiles) t->panel->acknowledge();
    return;
  }
  if (key == WXK_F11) {
    setOperatorView(!viewOnly);
    return;
  }
  event.Skip();
}

void StationFrame::OnTileAreaSize(wxSizeEvent& event) {
  event.Skip();
  if (layingOut) return;
  layingOut = true;
  layoutTiles();
  layingOut = false;
}

void StationFrame::OnBlink(wxTimerEvent&) {
  for (auto& t : tiles) t->panel->blinkStep();
}

void StationFrame::signalFailure() {
  if (soundCheck->GetValue()) wxBell();
}

bool StationFrame::checkBeforeStart(const StationJob& job, std::string& error) {
  // Refused once, here, before any board: not a failure on every tile.
  if (!imageFileSha256.empty()) {
    const FileSha256 now = fileSha256(job.imagePath);
    if (!now.ok || now.hex != imageFileSha256) {
      error = "The image " + shownName(job.imagePath) + " changed on disk since it was loaded" +
              " (SHA-256 " + imageFileSha256 + ", now " + (now.ok ? now.hex : now.error) + "); " +
              (jobLocked ? "open the job again" : "load it again");
      return false;
    }
  }
  std::string why;
  if (!job.records.empty() && job.records.rfind("postgres", 0) != 0 &&
      !writable(job.records, why)) {
    error = "The records database " + job.records + " cannot be written: " + why;
    return false;
  }
  if (!job.report.empty() && !writable(job.report, why)) {
    error = "The report file " + job.report + " cannot be made: " + why;
    return false;
  }
  const std::string size = utf8(lotSizeText->GetValue());
  if (!size.empty() && lotSize() <= 0) {
    error = "The lot size must be a whole number of boards, or empty for no limit";
    return false;
  }
  return true;
}

void StationFrame::lotReached() {
  lotComplete = true;
  std::string text = "Lot complete: " + std::to_string(lotPassed) + " passed";
  if (store) {
    // The lot's summary page beside the report, else in the data folder.
    const std::string lot = utf8(lotText->GetValue());
    const std::string report = utf8(reportText->GetValue());
    const std::string folder = report.empty() ? stationFolderOf(stationConfigPath())
                                              : stationFolderOf(jobLocked ? loaded.report : report);
    const std::string path = stationLotSummaryPath(folder, lot);
    // The data folder is made on first use; with the records elsewhere and
    // no report, nothing has made it yet.
    std::string madeError;
    StoreResult written;
    if (report.empty() && !makeStationFolder(folder, madeError))
      written = StoreResult::failure(madeError);
    else
      written =
          writeStationLotSummary(*store, path,
                                 {loaded.jobFile.empty() ? loaded.imagePath : loaded.jobFile, lot,
                                  utf8(workOrderText->GetValue()), utf8(operatorText->GetValue()),
                                  loaded.sums.byteSumText(), lotStartMs});
    if (written) lotSummaryPath = path;
    text += stationLotSummaryNote(written, path);
  }
  status(text);
  if (soundCheck->GetValue()) wxBell();
  if (listener) listener->lotCompleted();
}

void StationFrame::refuseJob(const std::string& path, const std::string& error) {
  // Nothing of the refused job runs, nor of the one before it.
  for (std::size_t i = tiles.size(); i-- > 0;)
    if (!tiles[i]->worker->busy()) removeTile(i);
  loaded = StationJob();
  imageLoaded = false;
  imageFileSha256.clear();
  jobRefused = true;
  imageText->SetValue("");
  showImageInfo();
  jobLabel->SetLabel(wx(path + " (refused)"));
  lockJob(true);
  status("Refused " + shownName(path) + ": " + error);
  showFiles();
  enableCommands();
  // Asked from outside, the refusal is the reply; the window shows it all the same.
  if (remoteRequest) return;
  wxMessageBox(wx("The job " + path + " was refused:\n\n" + error +
                  "\n\nNothing can run until another job file is opened."),
               "Job refused", wxOK | wxICON_ERROR, this);
}
