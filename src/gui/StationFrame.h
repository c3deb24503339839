// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONFRAME_H
#define STATIONFRAME_H

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PortMonitor.h"
#include "RecordsStore.h"
#include "StationBoard.h"
#include "StationTile.h"

// The station window: one job at the top, one tile per adapter, counters.
// Boards run on the workers' threads; the window's timer picks up their
// latest state a few times a second, so that no worker touches a widget.
class StationFrame : public wxFrame {
 public:
  // `jobFile`: a job file to open at once ("" for none).
  explicit StationFrame(wxWindow* parent, const std::string& jobFile = std::string());
  ~StationFrame() override;

  // The window's commands, as their buttons run them; false with the reason
  // in the status line.
  bool loadImage(const std::string& path);
  bool openJob(const std::string& path);
  bool startBoards(bool autoMode);
  void stopBoards();
  bool addPort(const std::string& port, const std::string& serial = std::string());
  void resetCounters();
  // The hot-plug path: an event as the port monitor hands it over.
  PortMonitor& portMonitor() { return *monitor; }

  // For the tests and the status: any board at work.
  bool anyBusy() const;
  std::size_t tileCount() const { return tiles.size(); }
  StationTile* tile(std::size_t i) const { return tiles[i]->panel; }
  StationTile* tileFor(const std::string& port) const;
  const StationCounts& counts() const { return stationCounts; }
  // Picks up what the workers did (the timer's work; tests may call it).
  void pickUp();

  // The job.
  wxTextCtrl* imageText;
  wxButton* loadButton;
  wxStaticText* imageInfo;
  wxButton* openJobButton;
  wxStaticText* jobLabel;
  wxChoice* chipChoice;
  wxChoice* lockChoice;
  wxCheckBox* serialCheck;
  wxTextCtrl* serialStart;
  wxTextCtrl* serialAddress;
  wxSpinCtrl* serialSize;
  wxChoice* serialFormat;
  wxTextCtrl* recordsText;
  wxTextCtrl* reportText;
  // Running.
  wxButton* startButton;
  wxButton* autoButton;
  wxButton* stopButton;
  wxTextCtrl* portText;
  wxButton* addPortButton;
  // Counters.
  wxStaticText* countersLabel;
  wxStaticText* filesLabel;
  wxButton* resetButton;
  wxStaticText* statusText;
  wxScrolledWindow* tileArea;

 private:
  struct Tile {
    StationTile* panel = nullptr;
    std::unique_ptr<StationWorker> worker;
    StationCounts counts;
    unsigned seen = ~0u;
    bool named = false;  // by the job: stays when unplugged
    bool gone = false;   // unplugged: goes once its board has ended
    // Its last board failed: an unplugged tile then stays, with FAIL and
    // the reason, until the operator switches it off.
    bool lastFailed = false;
    bool held = false;
  };

  void OnClickLoad(wxCommandEvent& event);
  void OnClickOpenJob(wxCommandEvent& event);
  void OnClickStart(wxCommandEvent& event);
  void OnClickAuto(wxCommandEvent& event);
  void OnClickStop(wxCommandEvent& event);
  void OnClickAddPort(wxCommandEvent& event);
  void OnClickReset(wxCommandEvent& event);
  void OnTileSwitch(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnClose(wxCloseEvent& event);

  void status(const std::string& text);
  void lockJob(bool locked);
  void showImageInfo();
  void showCounters();
  void showFiles();
  void enableCommands();
  void applyPortEvents();
  void joinAuto(Tile& t);
  void removeTile(std::size_t i);
  void layoutTiles();
  bool buildJob(std::shared_ptr<const StationJob>& job, std::string& error);
  bool openStore(const std::string& location, std::string& error);
  double countingSeconds() const;
  wxString dialogFolder() const;

  StationJob loaded;  // image and, with a job file, all the rest
  bool imageLoaded = false;
  bool jobLocked = false;
  std::shared_ptr<RecordsStore> store;
  std::string storeLocation;
  std::vector<std::unique_ptr<Tile>> tiles;
  int nextSlot = 1;
  StationCounts stationCounts;
  // The boards of the run under way (since Start or Auto), for the status
  // line once they have all ended.
  StationCounts runCounts;
  bool running = false;
  // While Auto runs (until Stop): its job, for the adapters plugged meanwhile.
  std::shared_ptr<const StationJob> autoJob;
  bool stopAsked = false;
  std::chrono::steady_clock::time_point countingSince;
  std::vector<StationReportRow> reportRows;
  std::string reportError;
  wxTimer timer;
  bool closing = false;

  std::unique_ptr<PortMonitor> monitor;
  std::mutex eventsMutex;
  std::deque<PortEvent> events;
};

#endif
