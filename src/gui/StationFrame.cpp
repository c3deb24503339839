// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationFrame.h"

#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <cstdio>

#include "ChipTable.h"
#include "CloseSignals.h"
#include "FileIo.h"
#include "ImageChecksums.h"
#include "PortName.h"
#include "SerialNumber.h"
#include "StationBookkeeping.h"
#include "StationLayout.h"
#include "StringHelpers.h"
#include "WxStrings.h"
#include "ZelmIcon.h"

namespace {

// A few times a second: enough for a person, nothing for the processor.
constexpr int kPickUpMs = 250;
// A failed tile's blink, until someone acknowledges it.
constexpr int kBlinkMs = 500;
// An unplugged adapter's worker ends after its exchange under way: looked
// for this often until then.
constexpr int kGoneMs = 20;

// Indexed by the selection of serialFormat, and in the same order as its labels.
const char* const kFormats[] = {"le", "be", "bcd", "ascii"};

// A file dropped on the window: a job file opens as a job, anything else
// loads as the image.
class StationDrop : public wxFileDropTarget {
 public:
  explicit StationDrop(StationFrame* frame) : frame(frame) {}
  // When several files are dropped, the first is used and the others are ignored. A refusal by the
  // frame (busy boards, a locked job, a bad file) is returned as a failed drop, with the reason in
  // the status line.
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
    if (names.empty()) return false;
    const std::string path = pathBytes(names[0]);
    return endsWith(path, ".toml") ? frame->openJob(path) : frame->loadImage(path);
  }

 private:
  // Not owned: the window owns its drop target, so the frame outlives this pointer's use.
  StationFrame* frame;
};

}  // namespace

StationFrame::StationFrame(wxWindow* parent, const std::string& jobFile)
    : wxFrame(parent, wxID_ANY, "ZelmProgrammer Station", wxDefaultPosition, wxSize(1240, 900)),
      timer(this),
      blinkTimer(this),
      goneTimer(this) {
  SetName("station");
  closeOnSignals = std::make_unique<CloseOnSignals>(this);
  SetIcons(zelmIcons());
  auto* top = new wxPanel(this);
  auto* main = new wxBoxSizer(wxVERTICAL);
  auto label = [](wxWindow* parent, const char* text) {
    return new wxStaticText(parent, wxID_ANY, text);
  };
  // A label and its control wrap to the next line together.
  auto pair = [](wxSizer* row, wxWindow* text, wxWindow* control, int gap = 12) {
    auto* both = new wxBoxSizer(wxHORIZONTAL);
    both->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    both->Add(control, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(both, 0, wxRIGHT | wxTOP | wxBOTTOM, 2);
    row->AddSpacer(gap);
  };

  // The job: image and job file on one line, the image's figures below.
  jobPanel = new wxPanel(top);
  auto* jobBox = new wxBoxSizer(wxVERTICAL);
  auto* job = new wxBoxSizer(wxHORIZONTAL);
  job->Add(label(jobPanel, "Image:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  imageText =
      new wxTextCtrl(jobPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  job->Add(imageText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  loadButton = new wxButton(jobPanel, wxID_ANY, "Load...");
  job->Add(loadButton, 0, wxRIGHT, 12);
  job->Add(label(jobPanel, "Job file:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  jobLabel = new wxStaticText(jobPanel, wxID_ANY, "none", wxDefaultPosition, wxDefaultSize,
                              wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_START);
  job->Add(jobLabel, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  openJobButton = new wxButton(jobPanel, wxID_ANY, "Open job...");
  job->Add(openJobButton, 0);
  jobBox->Add(job, 0, wxEXPAND);
  auto* figures = new wxBoxSizer(wxHORIZONTAL);
  imageInfo = new wxStaticText(jobPanel, wxID_ANY, "No image loaded");
  figures->Add(imageInfo, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 24);
  filesLabel = new wxStaticText(jobPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  figures->Add(filesLabel, 1, wxALIGN_CENTER_VERTICAL);
  jobBox->Add(figures, 0, wxEXPAND | wxTOP, 4);
  jobPanel->SetSizer(jobBox);
  main->Add(jobPanel, 0, wxEXPAND | wxALL, 6);

  // The job's settings and files: the supervisor's.
  setupPanel = new wxPanel(top);
  auto* setupBox = new wxBoxSizer(wxVERTICAL);
  auto* settings = new wxWrapSizer(wxHORIZONTAL);
  // "Any", then the chip table's rows in its order: item i + 1 is row i.
  wxArrayString chips;
  chips.Add("Any");
  for (const ChipRow& row : kChipTable) chips.Add(wxString("AT") + row.name);
  chipChoice = new wxChoice(setupPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, chips);
  chipChoice->SetSelection(0);
  pair(settings, label(setupPanel, "Chip:"), chipChoice);
  const wxString locks[] = {"None", "Mode 2", "Mode 3", "Mode 4"};
  lockChoice = new wxChoice(setupPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, locks);
  lockChoice->SetSelection(0);
  pair(settings, label(setupPanel, "Lock after verify:"), lockChoice);
  serialCheck = new wxCheckBox(setupPanel, wxID_ANY, "Serial numbers from");
  serialStart = new wxTextCtrl(setupPanel, wxID_ANY, "1", wxDefaultPosition, wxSize(90, -1));
  pair(settings, serialCheck, serialStart, 6);
  serialAddress = new wxTextCtrl(setupPanel, wxID_ANY, "0x0FFC", wxDefaultPosition, wxSize(80, -1));
  pair(settings, label(setupPanel, "at"), serialAddress, 6);
  // Its own best size: narrower, GTK's spin button has no room for its text
  // and entry and warns at every size request.
  serialSize = new wxSpinCtrl(setupPanel, wxID_ANY, "4", wxDefaultPosition, wxDefaultSize,
                              wxSP_ARROW_KEYS, kMinSerialSize, kMaxSerialSize, 4);
  pair(settings, label(setupPanel, "bytes"), serialSize, 6);
  const wxString formats[] = {"le", "be", "bcd", "ascii"};
  serialFormat = new wxChoice(setupPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, formats);
  serialFormat->SetSelection(0);
  settings->Add(serialFormat, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 2);
  setupBox->Add(settings, 0, wxEXPAND);

  auto* files = new wxBoxSizer(wxHORIZONTAL);
  files->Add(label(setupPanel, "Records database:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  recordsText = new wxTextCtrl(setupPanel, wxID_ANY, wx(defaultRecordsPath()));
  files->Add(recordsText, 1, wxRIGHT, 12);
  files->Add(label(setupPanel, "Report file:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  reportText = new wxTextCtrl(setupPanel, wxID_ANY, "");
  files->Add(reportText, 1);
  setupBox->Add(files, 0, wxEXPAND | wxTOP, 4);
  setupPanel->SetSizer(setupBox);
  main->Add(setupPanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  buildLotPanel(top);
  main->Add(lotPanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  // The counters on a line of their own, Reset at its end.
  auto* counters = new wxBoxSizer(wxHORIZONTAL);
  countersLabel = new wxStaticText(top, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  countersLabel->SetFont(countersLabel->GetFont().Bold().Larger());
  counters->Add(countersLabel, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  resetButton = new wxButton(top, wxID_ANY, "Reset");
  counters->Add(resetButton, 0, wxALIGN_CENTER_VERTICAL);
  main->Add(counters, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

  tileArea = new wxScrolledWindow(top, wxID_ANY);
  tileArea->SetScrollRate(0, 20);
  tileArea->SetSizer(new wxGridSizer(1, 0, 0));
  main->Add(tileArea, 1, wxEXPAND | wxALL, 4);
  statusText = new wxStaticText(top, wxID_ANY, "Ready", wxDefaultPosition, wxDefaultSize,
                                wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  main->Add(statusText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  top->SetSizer(main);

  loadButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickLoad, this);
  openJobButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickOpenJob, this);
  startButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickStart, this);
  autoButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickAuto, this);
  stopButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickStop, this);
  retryButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickRetry, this);
  supervisorButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickSupervisor, this);
  addPortButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickAddPort, this);
  portText->Bind(wxEVT_TEXT_ENTER, &StationFrame::OnClickAddPort, this);
  resetButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickReset, this);
  tileArea->Bind(wxEVT_SIZE, &StationFrame::OnTileAreaSize, this);
  Bind(wxEVT_TIMER, &StationFrame::OnTimer, this, timer.GetId());
  Bind(wxEVT_TIMER, &StationFrame::OnBlink, this, blinkTimer.GetId());
  Bind(wxEVT_TIMER, &StationFrame::OnGoneTimer, this, goneTimer.GetId());
  Bind(wxEVT_CLOSE_WINDOW, &StationFrame::OnClose, this);
  Bind(wxEVT_CHAR_HOOK, &StationFrame::OnKey, this);
  SetDropTarget(new StationDrop(this));

  // Hot-plug events wait in a queue; the monitor's thread touches nothing
  // else, and asks the window's thread for a pick-up at once, so that a
  // tile comes without waiting for the timer's next tick.
  monitor = std::make_unique<PortMonitor>([this](const PortEvent& event) {
    portEvents.push(event);
    CallAfter([this] {
      if (!IsBeingDeleted()) pickUp();
    });
  });
  std::string monitorError;
  const bool watching = monitor->start(monitorError);

  bool opened = false;
  operatorOnly = !jobFile.empty();
  if (!jobFile.empty()) opened = openJob(jobFile);
  if (!jobRefused && (!opened || loaded.ports.empty()))
    for (const StationPort& port : stationAdapterPorts()) addPort(port.device, port.serial);
  // The window fits the screen it opens on, title bar and all; many
  // tiles take all of it.
  SetSize(stationFirstRect(this, tiles.size() > 12 ? wxSize(4000, 3000) : wxSize(1240, 900)));
  showCounters();
  showFiles();
  showMode();
  enableCommands();
  if (!watching && statusText->GetLabel() == "Ready") status(monitorError);
  // A scanner types into the lot's entry, never into the Port box.
  lotText->SetFocus();
  timer.Start(kPickUpMs);
  blinkTimer.Start(kBlinkMs);
}

StationFrame::~StationFrame() {
  // No request or event reaches a window on its way out.
  promptPickUp.store(false);
  listener.reset();
  closeOnSignals.reset();
  timer.Stop();
  goneTimer.Stop();
  monitor->stop();
  // Every board ends after its exchange under way and its closing "w" and "r".
  for (auto& t : tiles) t->worker->stop();
  for (auto& t : tiles) t->worker->join();
}

void StationFrame::status(const std::string& text) { statusText->SetLabel(wx(text)); }

bool StationFrame::anyBusy() const {
  for (const auto& t : tiles)
    if (t->worker->busy()) return true;
  return false;
}

// Matches the exact text the tile was made with, not other names of the same device; gives null
// when there is no such tile.
StationTile* StationFrame::tileFor(const std::string& port) const {
  for (const auto& t : tiles)
    if (t->worker->port() == port) return t->panel;
  return nullptr;
}

void StationFrame::showImageInfo() {
  if (!imageLoaded) {
    imageInfo->SetLabel("No image loaded");
    return;
  }
  imageText->SetValue(wx(loaded.imagePath));
  const wxString figures = wx(std::to_string(loaded.image.bytes.size()) + " bytes, CRC-32 " +
                              loaded.sums.crc32Text() + ", sum " + loaded.sums.byteSumText());
  imageInfo->SetLabel(figures);
  imageInfo->SetToolTip(figures + "\nSHA-256 " + wx(loaded.sums.sha256Text()));
  // Laid out again: the figures show whole, the files' line gives way.
  jobPanel->Layout();
  Layout();
}

bool StationFrame::loadImage(const std::string& path) {
  if (jobLocked) {
    status("The job file fixes the image; open another job file to change it");
    return false;
  }
  if (anyBusy()) {
    status("Stop the boards before loading another image");
    return false;
  }
  StationJob next;
  std::string error;
  if (!loadStationImage(path, next, error)) {
    status(error);
    return false;
  }
  autoJob.reset();
  const FileSha256 sum = fileSha256(path);
  imageFileSha256 = sum.ok ? sum.hex : std::string();
  loaded.imagePath = next.imagePath;
  loaded.image = std::move(next.image);
  loaded.sums = next.sums;
  imageLoaded = true;
  showImageInfo();
  status("Loaded " + shownName(path));
  enableCommands();
  return true;
}

bool StationFrame::openJob(const std::string& path) {
  if (anyBusy()) {
    status("Stop the boards before opening another job");
    return false;
  }
  StationJob next;
  std::string error;
  if (!loadStationJob(path, next, error)) {
    refuseJob(path, error);
    return false;
  }
  autoJob.reset();
  loaded = std::move(next);
  jobRefused = false;
  imageLoaded = true;
  {
    const FileSha256 sum = fileSha256(loaded.imagePath);
    imageFileSha256 = sum.ok ? sum.hex : std::string();
  }
  showImageInfo();
  const ChipRow* chipRow = chipNamed(loaded.chip.c_str());
  chipChoice->SetSelection(chipRow ? static_cast<int>(chipRow - kChipTable) + 1 : 0);
  lockChoice->SetSelection(loaded.lock == 0 ? 0 : loaded.lock - 1);
  serialCheck->SetValue(loaded.serial.enabled);
  serialStart->SetValue(loaded.serialList.empty() ? wx(std::to_string(loaded.serial.start))
                                                  : wx("list " + loaded.serial.list));
  char address[24];
  std::snprintf(address, sizeof address, "0x%04zX", loaded.serial.address);
  serialAddress->SetValue(address);
  serialSize->SetValue(static_cast<int>(loaded.serial.size));
  serialFormat->SetSelection(static_cast<int>(loaded.serial.format));
  recordsText->SetValue(wx(loaded.records));
  reportText->SetValue(wx(loaded.report));
  jobLabel->SetLabel(wx(path + " (locked)"));
  SetTitle(wx("ZelmProgrammer Station - " + shownName(path.substr(path.rfind('/') + 1))));
  lockJob(true);
  // The job's ports replace those found.
  if (!loaded.ports.empty()) {
    for (std::size_t i = tiles.size(); i-- > 0;)
      if (!tiles[i]->worker->busy()) removeTile(i);
    addingJobPorts = true;
    for (const std::string& port : loaded.ports) {
      if (!addPort(port, stationAdapterSerial(port))) continue;
      tiles.back()->named = true;
    }
    addingJobPorts = false;
  }
  status("Opened job " + shownName(path));
  showFiles();
  enableCommands();
  if (listener) listener->jobOpened(path);
  return true;
}

void StationFrame::lockJob(bool locked) {
  jobLocked = locked;
  for (wxWindow* w :
       std::vector<wxWindow*>{loadButton, chipChoice, lockChoice, serialCheck, serialStart,
                              serialAddress, serialSize, serialFormat, recordsText, reportText})
    w->Enable(!locked);
  // A job that names its ports takes no others.
  const bool portsFixed = locked && !loaded.ports.empty();
  portText->Enable(!portsFixed);
  addPortButton->Enable(!portsFixed);
}

bool StationFrame::addPort(const std::string& port, const std::string& serial) {
  std::string error;
  if (port.empty()) return false;
  if (jobLocked && !loaded.ports.empty() && !addingJobPorts) {
    status("The job file names its ports; open another job file to change them");
    return false;
  }
  // The name is parsed here once; the tile's worker keeps what it names.
  PortSpec parsedPort;
  if (!parsePortName(port, parsedPort, error)) {
    status(error);
    return false;
  }
  // A simulated adapter is a board of its own each time; a device is one tile.
  if (parsedPort.kind != PortSpec::Simulated) {
    for (const auto& t : tiles) {
      if (!sameStationAdapter(parsedPort, t->worker->portSpec())) continue;
      status("The port " + port + " has a tile already" +
             (t->worker->port() == port ? std::string() : " (as " + t->worker->port() + ")"));
      return false;
    }
  }
  auto t = std::make_unique<Tile>();
  t->worker = std::make_unique<StationWorker>(parsedPort, nextSlot++);
  // With someone listening, a worker's change is picked up within kGoneMs,
  // not at the next tick: a board's end reaches the clients at once. On the
  // worker's thread, its lock held: it only queues a call.
  t->worker->setOnUpdate([this] {
    if (promptPickUp.load() && !promptQueued.exchange(true))
      CallAfter([this] {
        promptQueued.store(false);
        if (!IsBeingDeleted() && !goneTimer.IsRunning()) goneTimer.StartOnce(kGoneMs);
      });
  });
  t->worker->setAdapterSerial(serial);
  t->panel = new StationTile(tileArea, t->worker->slotNumber(), port, serial);
  t->panel->onBox->Bind(wxEVT_CHECKBOX, &StationFrame::OnTileSwitch, this);
  t->panel->showCounts(t->counts);
  tileArea->GetSizer()->Add(t->panel, 0, wxEXPAND | wxALL, kTileGap / 2);
  tiles.push_back(std::move(t));
  layoutTiles();
  return true;
}

// Call it only for a tile whose worker is not busy, as erasing the entry destroys the worker too.
// The panel goes first, because its pointer is lost with the entry. Later tiles move down by one,
// so loops that remove tiles run backwards.
void StationFrame::removeTile(std::size_t i) {
  tiles[i]->panel->Destroy();
  tiles.erase(tiles.begin() + static_cast<long>(i));
  layoutTiles();
}

void StationFrame::layoutTiles() {
  const wxSize area = tileArea->GetClientSize();
  const TileGrid grid = stationTileGrid(area, tiles.size(), kTileGap);
  auto* sizer = static_cast<wxGridSizer*>(tileArea->GetSizer());
  sizer->SetCols(grid.cols);
  sizer->SetRows(0);
  for (auto& t : tiles) {
    t->panel->SetMinSize(grid.tile);
    t->panel->fitTo(grid.tile);
  }
  tileArea->FitInside();
  tileArea->Layout();
}

bool StationFrame::buildJob(std::shared_ptr<const StationJob>& out, std::string& error) {
  if (!imageLoaded) {
    error = "Load an image first";
    return false;
  }
  auto job = std::make_shared<StationJob>(loaded);
  if (!jobLocked) {
    const int chip = chipChoice->GetSelection();
    job->chip = chip <= 0 ? std::string() : std::string(kChipTable[chip - 1].name);
    job->lock = lockChoice->GetSelection() <= 0 ? 0 : lockChoice->GetSelection() + 1;
    job->serial = JobSerial();
    job->serialList.clear();
    job->serial.enabled = serialCheck->GetValue();
    if (job->serial.enabled) {
      std::uint64_t start = 0, address = 0;
      if (!parseSerialValue(utf8(serialStart->GetValue()), start) || start > INT64_MAX) {
        error = "The first serial number must be a number (decimal, or hex after 0x)";
        return false;
      }
      if (!parseSerialValue(utf8(serialAddress->GetValue()), address) || address >= 0x10000) {
        error = "The serial number's address must be a flash address, 0 to 0xFFFF";
        return false;
      }
      job->serial.start = static_cast<std::int64_t>(start);
      job->serial.address = static_cast<std::size_t>(address);
      job->serial.size = static_cast<unsigned>(serialSize->GetValue());
      parseSerialFormat(kFormats[std::max(0, serialFormat->GetSelection())], job->serial.format);
      job->series = "station";
    }
    job->records = utf8(recordsText->GetValue());
  }
  if (!jobLocked) job->report = utf8(reportText->GetValue());
  if (!applyStationEntries(*job,
                           {utf8(lotText->GetValue()), utf8(workOrderText->GetValue()),
                            utf8(operatorText->GetValue()), lotSize(), lotPassed},
                           error))
    return false;
  if (!openStationStore(job->records, store, storeLocation, error)) return false;
  if (!checkBeforeStart(*job, error)) return false;
  // Replays what an earlier run held locally and refuses a series whose
  // stored settings differ, before any board.
  if (!openStationRun(*job, store, error)) return false;
  out = job;
  return true;
}

bool StationFrame::startBoards(bool autoMode) {
  if (closing) return false;
  if (jobRefused) {
    status("The job was refused; open another job file");
    return false;
  }
  if (lotComplete) {
    status("Lot complete: " + std::to_string(lotPassed) +
           " passed; enter the next lot or change the lot size");
    return false;
  }
  std::shared_ptr<const StationJob> job;
  std::string error;
  if (!buildJob(job, error)) {
    status(error);
    return false;
  }
  int started = 0;
  for (auto& t : tiles) {
    if (!t->panel->isOn() || t->gone || t->worker->busy()) continue;
    if (retryOnly && !t->lastFailed) continue;
    t->panel->clearResult();
    t->worker->start(job, store, autoMode);
    ++started;
  }
  if (started == 0) {
    status("No tile is on and idle");
    return false;
  }
  if (lotStartMs == 0) lotStartMs = nowUtcMs();
  if (!running) {
    runCounts = StationCounts();
    stopAsked = false;
  }
  running = true;
  if (autoMode) autoJob = job;
  status(stationStartedText(autoMode, started));
  showFiles();
  enableCommands();
  return true;
}

void StationFrame::stopBoards() {
  autoJob.reset();
  for (auto& t : tiles) t->worker->stop();
  if (running) stopAsked = true;
  if (anyBusy()) status("Stopping: each board ends after its exchange under way");
}

void StationFrame::resetCounters() {
  stationCounts = StationCounts();
  for (auto& t : tiles) {
    t->counts = StationCounts();
    t->panel->showCounts(t->counts);
  }
  showCounters();
}

void StationFrame::showCounters() {
  const wxString text = wx(
      "Total " + std::to_string(stationCounts.total) + "   Passed " +
      std::to_string(stationCounts.passed) + "   Failed " + std::to_string(stationCounts.failed) +
      "   Stopped " + std::to_string(stationCounts.stopped) + "   Yield " +
      stationCounts.yieldText() + "   Boards an hour " + stationCounts.rateText());
  if (countersLabel->GetLabel() != text) {
    countersLabel->SetLabel(text);
    countersLabel->SetToolTip(text);
  }
}

void StationFrame::showFiles() {
  std::string records = jobLocked ? loaded.records : utf8(recordsText->GetValue());
  std::string report = jobLocked ? loaded.report : utf8(reportText->GetValue());
  std::string text = "Records: " + (records.empty() ? std::string("none") : records) +
                     "   Report: " + (report.empty() ? std::string("none") : report);
  if (!reportError.empty()) text += "   (the report could not be written: " + reportError + ")";
  if (filesLabel->GetLabel() != wx(text)) {
    filesLabel->SetLabel(wx(text));
    filesLabel->SetToolTip(wx(text));
  }
}

void StationFrame::enableCommands() {
  wxWindow* focused = FindFocus();
  const bool busy = anyBusy();
  const bool ready = imageLoaded && !closing && !jobRefused;
  auto enable = [](wxWindow* w, bool on) {
    if (w->IsEnabled() != on) w->Enable(on);
  };
  enable(startButton, ready);
  enable(autoButton, ready);
  enable(stopButton, busy || autoJob);
  bool anyFailed = false;
  for (const auto& t : tiles) anyFailed = anyFailed || t->lastFailed;
  enable(retryButton, ready && anyFailed);
  // An operator whose job was refused may open the right one.
  enable(openJobButton, !busy && (!operatorOnly || jobRefused));
  if (!jobLocked) enable(loadButton, !busy && !operatorOnly);
  // What a run reads at Start: changed only between runs.
  if (!jobLocked)
    for (wxWindow* w :
         std::vector<wxWindow*>{chipChoice, lockChoice, serialCheck, serialStart, serialAddress,
                                serialSize, serialFormat, recordsText, reportText})
      enable(w, !busy);
  for (wxWindow* w : std::vector<wxWindow*>{lotText, workOrderText, operatorText, lotSizeText})
    enable(w, !busy);
  // A control disabled under the focus leaves the window deaf to its keys
  // (Esc, F11): the focus moves to a command that is there.
  if (focused && focused != this && !focused->IsEnabled() && wxGetTopLevelParent(focused) == this) {
    if (stopButton->IsEnabled())
      stopButton->SetFocus();
    else if (startButton->IsEnabled())
      startButton->SetFocus();
    else
      tileArea->SetFocus();
  }
}

void StationFrame::applyPortEvents() {
  const std::deque<PortEvent> now = portEvents.takeAll();
  for (const PortEvent& event : now) {
    if (listener)
      listener->adapterChanged(event.kind == PortEvent::Added, event.device, event.serial);
    if (event.kind == PortEvent::Added) {
      bool known = false;
      for (auto& t : tiles) {
        if (t->worker->port() != event.device) continue;
        known = true;
        t->gone = false;
        t->held = false;
        t->panel->setStage("Adapter plugged in");
        joinAuto(*t);
      }
      // A job that names its ports takes no others.
      if (!known && (!jobLocked || loaded.ports.empty()) && addPort(event.device, event.serial))
        joinAuto(*tiles.back());
    } else {
      // The tile goes in pickUp, once its board's end is taken: a failed
      // board's FAIL must not go with it.
      for (auto& t : tiles) {
        if (t->worker->port() != event.device) continue;
        t->worker->stop();
        if (t->named)
          t->panel->setStage("Adapter unplugged");
        else
          t->gone = true;
      }
    }
  }
}

// An adapter plugged while Auto runs is programmed as the others are.
void StationFrame::joinAuto(Tile& t) {
  if (!autoJob || !t.panel->isOn() || t.worker->busy()) return;
  t.panel->clearResult();
  t.worker->start(autoJob, store, true);
  running = true;
}

void StationFrame::pickUp() {
  applyPortEvents();
  // A worker hands over its last board before it stops being busy: idle
  // now, every board of the run is in what is taken below.
  const bool ended = running && !anyBusy() && !autoJob;
  bool counted = false;
  bool failedNow = false;
  bool goneBusy = false;
  for (std::size_t i = tiles.size(); i-- > 0;) {
    Tile& t = *tiles[i];
    const bool active = t.worker->busy();
    if (t.worker->version() != t.seen || active) {
      const unsigned version = t.worker->version();
      TileSnapshot state = t.worker->take();
      t.seen = version;
      t.panel->show(state);
      for (const BoardOutcome& outcome : state.finished) {
        t.panel->showResult(outcome);
        const StationCounts::Kind kind =
            countStationBoard(outcome, t.counts, stationCounts, runCounts);
        t.lastFailed = kind == StationCounts::Failed;
        if (kind == StationCounts::Failed) failedNow = true;
        if (kind == StationCounts::Passed) ++lotPassed;
        reportRows.push_back({t.worker->slotNumber(), t.worker->port(), t.worker->serial(), outcome,
                              t.worker->shortPort()});
        counted = true;
      }
      if (!state.finished.empty()) t.panel->showCounts(t.counts);
      if (listener) tellBoards(t, state);
      // Auto: the board went; its green PASS goes with it.
      if (state.takenAway != t.takenAway) {
        t.takenAway = state.takenAway;
        if (!state.boardActive) t.panel->boardTakenAway();
      }
    }
    if (t.gone && t.worker->busy()) goneBusy = true;
    if (t.gone && !t.worker->busy()) {
      if (!t.lastFailed) {
        removeTile(i);
      } else {
        // Every tick: the worker's last state may be shown after this.
        t.held = true;
        t.panel->setStage("Adapter unplugged: switch the tile off to clear it");
      }
    }
  }
  if (goneBusy && !goneTimer.IsRunning()) goneTimer.StartOnce(kGoneMs);
  if (failedNow) signalFailure();
  if (counted) {
    showCounters();
    const std::string report = utf8(reportText->GetValue());
    if (!report.empty()) {
      // The whole report after every board, so that none is lost to a crash.
      std::string error;
      reportError = writeStationReport(report, reportRows, error) ? std::string() : error;
    }
    showFiles();
  }
  // The lot's last board passed: the others end as Stop ends them.
  if (running && !lotComplete && !lotReachedNow && lotSize() > 0 && lotPassed >= lotSize()) {
    lotReachedNow = true;
    if (!ended) stopBoards();
  }
  if (ended) {
    running = false;
    retryOnly = false;
    if (listener) listener->runEnded(runCounts, stopAsked);
    if (lotReachedNow) {
      lotReachedNow = false;
      lotReached();
    } else {
      status(stationRunEndedText(runCounts, stopAsked));
    }
  }
  enableCommands();
}

// Every board the listener hears of starts once and ends once, even one
// that began and ended between two ticks.
void StationFrame::tellBoards(Tile& t, const TileSnapshot& state) {
  const int slot = t.worker->slotNumber();
  const std::string& port = t.worker->port();
  for (const BoardOutcome& outcome : state.finished) {
    if (!t.boardOpen) listener->boardStarted(slot, port);
    listener->boardEnded(slot, port, t.worker->serial(), outcome);
    t.boardOpen = false;
  }
  if (!state.boardActive) return;
  if (!t.boardOpen) {
    t.boardOpen = true;
    t.toldStage.clear();
    t.toldTenth = ~0ul;
    listener->boardStarted(slot, port);
  }
  // At each change of stage and each tenth of one, as zelmprog serve tells them.
  const unsigned long tenth = state.total ? state.done * 10 / state.total : 0;
  if (state.stage != t.toldStage || tenth != t.toldTenth) {
    t.toldStage = state.stage;
    t.toldTenth = tenth;
    listener->stageChanged(slot, port, state.stage, state.done, state.total);
  }
}

void StationFrame::setListener(std::unique_ptr<StationListener> next) {
  listener = std::move(next);
  promptPickUp.store(listener != nullptr);
}

void StationFrame::OnTimer(wxTimerEvent&) {
  pickUp();
  if (closing && !anyBusy()) {
    timer.Stop();
    goneTimer.Stop();
    Destroy();
  }
}

void StationFrame::OnGoneTimer(wxTimerEvent&) {
  if (!IsBeingDeleted()) pickUp();
}

void StationFrame::OnClose(wxCloseEvent& event) {
  if (anyBusy() && event.CanVeto() && !closing) {
    const int answer = wxMessageBox(
        "Boards are being programmed. Stop them and close the station?\n"
        "Each board ends after its exchange under way.",
        "Close the station", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
    if (answer != wxYES) {
      event.Veto();
      return;
    }
  }
  stopBoards();
  if (anyBusy() && event.CanVeto()) {
    // The window goes once every board has ended with its "w" and "r".
    closing = true;
    event.Veto();
    return;
  }
  timer.Stop();
  goneTimer.Stop();
  for (auto& t : tiles) t->worker->join();
  Destroy();
}

wxString StationFrame::dialogFolder() const {
  // The working folder is the program's data folder when started from the
  // menu: the user's files are beside the image last loaded, or under home.
  if (!loaded.imagePath.empty()) {
    wxFileName name(pathFromBytes(loaded.imagePath));
    // The image path may be relative, for instance from a command line, and would otherwise yield
    // an empty or relative folder.
    name.MakeAbsolute();
    const wxString folder = name.GetPath();
    // The folder may have been removed or unmounted since the image was loaded; home is used then.
    if (!folder.empty() && wxDirExists(folder)) return folder;
  }
  return wxGetHomeDir();
}

void StationFrame::OnClickLoad(wxCommandEvent&) {
  wxFileDialog dialog(this, "Load image", dialogFolder(), "",
                      "HEX or binary images (*.hex;*.ihx;*.ihex;*.HEX;*.bin)|"
                      "*.hex;*.ihx;*.ihex;*.HEX;*.bin|All files|*",
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() == wxID_OK) loadImage(pathBytes(dialog.GetPath()));
}

void StationFrame::OnClickOpenJob(wxCommandEvent&) {
  wxFileDialog dialog(this, "Open job", dialogFolder(), "", "Job files (*.toml)|*.toml|All files|*",
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() == wxID_OK) openJob(pathBytes(dialog.GetPath()));
}

void StationFrame::OnClickStart(wxCommandEvent&) { startBoards(false); }
void StationFrame::OnClickAuto(wxCommandEvent&) { startBoards(true); }
void StationFrame::OnClickStop(wxCommandEvent&) { stopBoards(); }
void StationFrame::OnClickReset(wxCommandEvent&) { resetCounters(); }

void StationFrame::OnClickAddPort(wxCommandEvent&) {
  if (!portText->IsEnabled()) return;
  if (addPort(utf8(portText->GetValue()).c_str(), stationAdapterSerial(utf8(portText->GetValue()))))
    portText->Clear();
}

void StationFrame::OnTileSwitch(wxCommandEvent& event) {
  // A tile switched off mid-run ends its board as Stop does; an unplugged
  // adapter's tile, kept for its failure, goes. Switched on while Auto
  // runs, it takes part as an adapter plugged in then does.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    Tile& t = *tiles[i];
    if (t.panel->onBox != event.GetEventObject()) continue;
    if (t.panel->isOn()) {
      if (!t.gone && !t.held) joinAuto(t);
      return;
    }
    t.worker->stop();
    // After this handler: the switch belongs to the tile.
    if (t.held)
      CallAfter([this, panel = t.panel] {
        for (std::size_t k = 0; k < tiles.size(); ++k)
          if (tiles[k]->panel == panel && tiles[k]->held && !tiles[k]->panel->isOn()) removeTile(k);
      });
    return;
  }
}
