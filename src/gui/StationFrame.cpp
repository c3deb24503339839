// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationFrame.h"

#include <sys/stat.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <cstdio>

#include "FileIo.h"
#include "PortName.h"
#include "RecordsJournal.h"
#include "SerialNumber.h"

namespace {

// A few times a second: enough for a person, nothing for the processor.
constexpr int kPickUpMs = 250;

wxString wx(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

const char* const kChips[] = {"", "89S51", "89S52", "89S8253"};
const char* const kFormats[] = {"le", "be", "bcd", "ascii"};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A file dropped on the window: a job file opens as a job, anything else
// loads as the image.
class StationDrop : public wxFileDropTarget {
 public:
  explicit StationDrop(StationFrame* frame) : frame(frame) {}
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
    if (names.empty()) return false;
    const std::string path = pathBytes(names[0]);
    return endsWith(path, ".toml") ? frame->openJob(path) : frame->loadImage(path);
  }

 private:
  StationFrame* frame;
};

}  // namespace

StationFrame::StationFrame(wxWindow* parent, const std::string& jobFile)
    : wxFrame(parent, wxID_ANY, "ZelmProgrammer Station", wxDefaultPosition, wxSize(1240, 900)),
      countingSince(std::chrono::steady_clock::now()),
      timer(this) {
  SetName("station");
  auto* top = new wxPanel(this);
  auto* main = new wxBoxSizer(wxVERTICAL);

  // The job.
  auto* job = new wxFlexGridSizer(4, 6, 8);
  job->AddGrowableCol(1);
  job->Add(new wxStaticText(top, wxID_ANY, "Image:"), 0, wxALIGN_CENTER_VERTICAL);
  imageText = new wxTextCtrl(top, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  job->Add(imageText, 1, wxEXPAND);
  loadButton = new wxButton(top, wxID_ANY, "Load...");
  job->Add(loadButton);
  imageInfo = new wxStaticText(top, wxID_ANY, "No image loaded");
  job->Add(imageInfo, 0, wxALIGN_CENTER_VERTICAL);

  job->Add(new wxStaticText(top, wxID_ANY, "Job file:"), 0, wxALIGN_CENTER_VERTICAL);
  jobLabel = new wxStaticText(top, wxID_ANY, "none");
  job->Add(jobLabel, 0, wxALIGN_CENTER_VERTICAL);
  openJobButton = new wxButton(top, wxID_ANY, "Open job...");
  job->Add(openJobButton);
  job->AddSpacer(0);
  main->Add(job, 0, wxEXPAND | wxALL, 6);

  auto* settings = new wxBoxSizer(wxHORIZONTAL);
  settings->Add(new wxStaticText(top, wxID_ANY, "Chip:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  const wxString chips[] = {"Any", "AT89S51", "AT89S52", "AT89S8253"};
  chipChoice = new wxChoice(top, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, chips);
  chipChoice->SetSelection(0);
  settings->Add(chipChoice, 0, wxRIGHT, 12);
  settings->Add(new wxStaticText(top, wxID_ANY, "Lock after verify:"), 0,
                wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  const wxString locks[] = {"None", "Mode 2", "Mode 3", "Mode 4"};
  lockChoice = new wxChoice(top, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, locks);
  lockChoice->SetSelection(0);
  settings->Add(lockChoice, 0, wxRIGHT, 12);
  serialCheck = new wxCheckBox(top, wxID_ANY, "Serial numbers from");
  settings->Add(serialCheck, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  serialStart = new wxTextCtrl(top, wxID_ANY, "1", wxDefaultPosition, wxSize(90, -1));
  settings->Add(serialStart, 0, wxRIGHT, 6);
  settings->Add(new wxStaticText(top, wxID_ANY, "at"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  serialAddress = new wxTextCtrl(top, wxID_ANY, "0x0FFC", wxDefaultPosition, wxSize(80, -1));
  settings->Add(serialAddress, 0, wxRIGHT, 6);
  settings->Add(new wxStaticText(top, wxID_ANY, "bytes"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  serialSize = new wxSpinCtrl(top, wxID_ANY, "4", wxDefaultPosition, wxSize(110, -1),
                              wxSP_ARROW_KEYS, kMinSerialSize, kMaxSerialSize, 4);
  settings->Add(serialSize, 0, wxRIGHT, 6);
  const wxString formats[] = {"le", "be", "bcd", "ascii"};
  serialFormat = new wxChoice(top, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, formats);
  serialFormat->SetSelection(0);
  settings->Add(serialFormat, 0);
  main->Add(settings, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  auto* files = new wxBoxSizer(wxHORIZONTAL);
  files->Add(new wxStaticText(top, wxID_ANY, "Records database:"), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  recordsText = new wxTextCtrl(top, wxID_ANY, wx(defaultRecordsPath()));
  files->Add(recordsText, 1, wxRIGHT, 12);
  files->Add(new wxStaticText(top, wxID_ANY, "Report file:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
             4);
  reportText = new wxTextCtrl(top, wxID_ANY, "");
  files->Add(reportText, 1);
  main->Add(files, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  auto* run = new wxBoxSizer(wxHORIZONTAL);
  startButton = new wxButton(top, wxID_ANY, "Start");
  autoButton = new wxButton(top, wxID_ANY, "Auto");
  stopButton = new wxButton(top, wxID_ANY, "Stop");
  run->Add(startButton, 0, wxRIGHT, 6);
  run->Add(autoButton, 0, wxRIGHT, 6);
  run->Add(stopButton, 0, wxRIGHT, 24);
  run->Add(new wxStaticText(top, wxID_ANY, "Port:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  portText =
      new wxTextCtrl(top, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1), wxTE_PROCESS_ENTER);
  portText->SetHint("/dev/ttyUSB4 or sim:89S52");
  run->Add(portText, 0, wxRIGHT, 4);
  addPortButton = new wxButton(top, wxID_ANY, "Add port");
  run->Add(addPortButton, 0, wxRIGHT, 24);
  resetButton = new wxButton(top, wxID_ANY, "Reset");
  countersLabel = new wxStaticText(top, wxID_ANY, "");
  countersLabel->SetFont(countersLabel->GetFont().Bold());
  run->Add(countersLabel, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  run->Add(resetButton, 0);
  main->Add(run, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  filesLabel = new wxStaticText(top, wxID_ANY, "");
  main->Add(filesLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  tileArea = new wxScrolledWindow(top, wxID_ANY);
  tileArea->SetScrollRate(0, 20);
  tileArea->SetSizer(new wxWrapSizer(wxHORIZONTAL));
  main->Add(tileArea, 1, wxEXPAND | wxALL, 4);
  statusText = new wxStaticText(top, wxID_ANY, "Ready");
  main->Add(statusText, 0, wxEXPAND | wxALL, 6);
  top->SetSizer(main);

  loadButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickLoad, this);
  openJobButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickOpenJob, this);
  startButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickStart, this);
  autoButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickAuto, this);
  stopButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickStop, this);
  addPortButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickAddPort, this);
  portText->Bind(wxEVT_TEXT_ENTER, &StationFrame::OnClickAddPort, this);
  resetButton->Bind(wxEVT_BUTTON, &StationFrame::OnClickReset, this);
  Bind(wxEVT_TIMER, &StationFrame::OnTimer, this);
  Bind(wxEVT_CLOSE_WINDOW, &StationFrame::OnClose, this);
  SetDropTarget(new StationDrop(this));

  // Hot-plug events wait in a queue for the timer: the monitor's thread touches nothing else.
  monitor = std::make_unique<PortMonitor>([this](const PortEvent& event) {
    const std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event);
  });
  std::string monitorError;
  const bool watching = monitor->start(monitorError);

  bool opened = false;
  if (!jobFile.empty()) opened = openJob(jobFile);
  if (!opened || loaded.ports.empty())
    for (const StationPort& port : stationAdapterPorts()) addPort(port.device, port.serial);
  showCounters();
  showFiles();
  enableCommands();
  if (!watching && statusText->GetLabel() == "Ready") status(monitorError);
  timer.Start(kPickUpMs);
}

StationFrame::~StationFrame() {
  timer.Stop();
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

StationTile* StationFrame::tileFor(const std::string& port) const {
  for (const auto& t : tiles)
    if (t->worker->port() == port) return t->panel;
  return nullptr;
}

double StationFrame::countingSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - countingSince).count();
}

void StationFrame::showImageInfo() {
  if (!imageLoaded) {
    imageInfo->SetLabel("No image loaded");
    return;
  }
  imageText->SetValue(wx(loaded.imagePath));
  imageInfo->SetLabel(wx(std::to_string(loaded.image.bytes.size()) + " bytes, CRC-32 " +
                         loaded.sums.crc32Text() + ", sum " + loaded.sums.byteSumText()));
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
    status(error);
    return false;
  }
  autoJob.reset();
  loaded = std::move(next);
  imageLoaded = true;
  showImageInfo();
  const int chip = loaded.chip == "89S51"     ? 1
                   : loaded.chip == "89S52"   ? 2
                   : loaded.chip == "89S8253" ? 3
                                              : 0;
  chipChoice->SetSelection(chip);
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
  jobLabel->SetLabel(wx(path + " (locked)"));
  SetTitle(wx("ZelmProgrammer Station - " + shownName(path.substr(path.rfind('/') + 1))));
  lockJob(true);
  // The job's ports replace those found.
  if (!loaded.ports.empty()) {
    for (std::size_t i = tiles.size(); i-- > 0;)
      if (!tiles[i]->worker->busy()) removeTile(i);
    for (const std::string& port : loaded.ports) {
      std::string why;
      if (!addPort(port, stationAdapterSerial(port))) continue;
      tiles.back()->named = true;
    }
  }
  status("Opened job " + shownName(path));
  showFiles();
  enableCommands();
  return true;
}

void StationFrame::lockJob(bool locked) {
  jobLocked = locked;
  for (wxWindow* w :
       std::vector<wxWindow*>{loadButton, chipChoice, lockChoice, serialCheck, serialStart,
                              serialAddress, serialSize, serialFormat, recordsText})
    w->Enable(!locked);
}

namespace {

// Two names of one device (pts/3 and /dev/pts/3, a by-id link and its node)
// would be two tiles that take the port from each other.
bool sameAdapter(const std::string& a, const std::string& b) {
  PortSpec pa, pb;
  std::string error;
  if (!parsePortName(a, pa, error) || !parsePortName(b, pb, error)) return a == b;
  if (pa.kind != PortSpec::Device || pb.kind != PortSpec::Device) return false;
  if (canonicalDevice(pa.device) == canonicalDevice(pb.device)) return true;
  struct stat sa, sb;
  return stat(pa.device.c_str(), &sa) == 0 && stat(pb.device.c_str(), &sb) == 0 &&
         S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

bool StationFrame::addPort(const std::string& port, const std::string& serial) {
  std::string error;
  if (port.empty()) return false;
  if (!StationWorker::validPort(port, error)) {
    status(error);
    return false;
  }
  // A simulated adapter is a board of its own each time; a device is one tile.
  if (port.rfind("sim:", 0) != 0) {
    for (const auto& t : tiles) {
      if (!sameAdapter(port, t->worker->port())) continue;
      status("The port " + port + " has a tile already" +
             (t->worker->port() == port ? std::string() : " (as " + t->worker->port() + ")"));
      return false;
    }
  }
  auto t = std::make_unique<Tile>();
  t->worker = std::make_unique<StationWorker>(port, nextSlot++);
  t->worker->setAdapterSerial(serial);
  t->panel = new StationTile(tileArea, port, serial);
  t->panel->onBox->Bind(wxEVT_CHECKBOX, &StationFrame::OnTileSwitch, this);
  t->panel->showCounts(t->counts, countingSeconds());
  tileArea->GetSizer()->Add(t->panel, 0, wxALL, 4);
  tiles.push_back(std::move(t));
  layoutTiles();
  return true;
}

void StationFrame::removeTile(std::size_t i) {
  tiles[i]->panel->Destroy();
  tiles.erase(tiles.begin() + static_cast<long>(i));
  layoutTiles();
}

void StationFrame::layoutTiles() {
  tileArea->FitInside();
  tileArea->Layout();
  Layout();
}

bool StationFrame::openStore(const std::string& location, std::string& error) {
  if (store && storeLocation == location) return true;
  store.reset();
  storeLocation.clear();
  if (location.empty()) return true;
  // The default's folders are made on first use, as the command line does.
  OpenedStore opened =
      location == defaultRecordsPath() ? openDefaultRecordsStore() : openRecordsStore(location);
  if (!opened) {
    error = opened.error;
    return false;
  }
  store = std::shared_ptr<RecordsStore>(std::move(opened.store));
  storeLocation = location;
  return true;
}

bool StationFrame::buildJob(std::shared_ptr<const StationJob>& out, std::string& error) {
  if (!imageLoaded) {
    error = "Load an image first";
    return false;
  }
  auto job = std::make_shared<StationJob>(loaded);
  if (!jobLocked) {
    job->chip = kChips[std::max(0, chipChoice->GetSelection())];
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
  job->report = utf8(reportText->GetValue());
  if (job->serial.enabled && job->records.empty()) {
    error = "Serial numbers need a records database";
    return false;
  }
  if (!openStore(job->records, error)) return false;
  if (store) {
    // Records an earlier run held locally go in first; a series whose
    // settings the records know otherwise is refused before any board.
    RecordsJournal(store->location()).replay(*store);
    if (job->serial.enabled) {
      const StoreResult checked = store->checkSeries(stationSeries(*job));
      if (!checked) {
        error = checked.error;
        return false;
      }
    }
  }
  out = job;
  return true;
}

bool StationFrame::startBoards(bool autoMode) {
  if (closing) return false;
  std::shared_ptr<const StationJob> job;
  std::string error;
  if (!buildJob(job, error)) {
    status(error);
    return false;
  }
  int started = 0;
  for (auto& t : tiles) {
    if (!t->panel->isOn() || t->gone || t->worker->busy()) continue;
    t->panel->clearResult();
    t->worker->start(job, store, autoMode);
    ++started;
  }
  if (started == 0) {
    status("No tile is on and idle");
    return false;
  }
  if (!running) {
    runCounts = StationCounts();
    stopAsked = false;
  }
  running = true;
  if (autoMode) autoJob = job;
  status(std::string(autoMode ? "Auto: every board placed is programmed, until Stop"
                              : "Programming ") +
         (autoMode ? "" : std::to_string(started) + (started == 1 ? " board" : " boards")));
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
  countingSince = std::chrono::steady_clock::now();
  for (auto& t : tiles) {
    t->counts = StationCounts();
    t->panel->showCounts(t->counts, 0);
  }
  showCounters();
}

void StationFrame::showCounters() {
  const double seconds = countingSeconds();
  countersLabel->SetLabel(wx("Total " + std::to_string(stationCounts.total) + "   Passed " +
                             std::to_string(stationCounts.passed) + "   Failed " +
                             std::to_string(stationCounts.failed) + "   Yield " +
                             stationCounts.yieldText() + "   Boards an hour " +
                             stationCounts.rateText(seconds)));
}

void StationFrame::showFiles() {
  std::string records = jobLocked ? loaded.records : utf8(recordsText->GetValue());
  std::string report = utf8(reportText->GetValue());
  std::string text = "Records: " + (records.empty() ? std::string("none") : records) +
                     "   Report: " + (report.empty() ? std::string("none") : report);
  if (!reportError.empty()) text += "   (the report could not be written: " + reportError + ")";
  if (filesLabel->GetLabel() != wx(text)) filesLabel->SetLabel(wx(text));
}

void StationFrame::enableCommands() {
  const bool busy = anyBusy();
  startButton->Enable(imageLoaded && !closing);
  autoButton->Enable(imageLoaded && !closing);
  stopButton->Enable(busy || autoJob);
  openJobButton->Enable(!busy);
  if (!jobLocked) loadButton->Enable(!busy);
}

void StationFrame::applyPortEvents() {
  std::deque<PortEvent> now;
  {
    const std::lock_guard<std::mutex> lock(eventsMutex);
    now.swap(events);
  }
  for (const PortEvent& event : now) {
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
  const double seconds = countingSeconds();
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
        t.lastFailed = !outcome.pass;
        t.counts.add(outcome.pass);
        stationCounts.add(outcome.pass);
        runCounts.add(outcome.pass);
        reportRows.push_back(
            {t.worker->slotNumber(), t.worker->port(), t.worker->serial(), outcome});
        counted = true;
      }
      if (!state.finished.empty()) t.panel->showCounts(t.counts, seconds);
    }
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
  if (ended) {
    running = false;
    status(std::string(stopAsked ? "Stopped: " : "Done: ") + std::to_string(runCounts.total) +
           (runCounts.total == 1 ? " board, " : " boards, ") + std::to_string(runCounts.passed) +
           " passed, " + std::to_string(runCounts.failed) + " failed");
  }
  enableCommands();
}

void StationFrame::OnTimer(wxTimerEvent&) {
  pickUp();
  if (closing && !anyBusy()) {
    timer.Stop();
    Destroy();
  }
}

void StationFrame::OnClose(wxCloseEvent& event) {
  stopBoards();
  if (anyBusy() && event.CanVeto()) {
    // The window goes once every board has ended with its "w" and "r".
    closing = true;
    event.Veto();
    return;
  }
  timer.Stop();
  for (auto& t : tiles) t->worker->join();
  Destroy();
}

wxString StationFrame::dialogFolder() const {
  // The working folder is the program's data folder when started from the
  // menu: the user's files are beside the image last loaded, or under home.
  if (!loaded.imagePath.empty()) {
    wxFileName name(pathFromBytes(loaded.imagePath));
    name.MakeAbsolute();
    const wxString folder = name.GetPath();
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
  if (addPort(utf8(portText->GetValue()).c_str(), stationAdapterSerial(utf8(portText->GetValue()))))
    portText->Clear();
}

void StationFrame::OnTileSwitch(wxCommandEvent& event) {
  // A tile switched off mid-run ends its board as Stop does; an unplugged
  // adapter's tile, kept for its failure, goes.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    Tile& t = *tiles[i];
    if (t.panel->onBox != event.GetEventObject() || t.panel->isOn()) continue;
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
