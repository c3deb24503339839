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

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PortMonitor.h"
#include "RecordsStore.h"
#include "StationBookkeeping.h"
#include "StationTile.h"
#include "StationWorker.h"

class CloseOnSignals;

// What the window learns as it goes, for whoever drives it from outside
// (StationRemote): called on the GUI thread only.
class StationListener {
 public:
  virtual ~StationListener() = default;
  virtual void boardStarted(int slot, const std::string& port) = 0;
  virtual void stageChanged(int slot, const std::string& port, const std::string& stage,
                            unsigned long done, unsigned long total) = 0;
  virtual void boardEnded(int slot, const std::string& port, const std::string& adapterSerial,
                          const BoardOutcome& outcome) = 0;
  virtual void lotCompleted() = 0;
  // Every board of the run ended and Auto is off; `stopped`: a Stop or the lot's end.
  virtual void runEnded(const StationCounts& run, bool stopped) = 0;
  virtual void adapterChanged(bool plugged, const std::string& port, const std::string& serial) = 0;
  virtual void jobOpened(const std::string& path) = 0;
};

// The space around each tile.
constexpr int kTileGap = 6;

// The station window: one job at the top, one tile per adapter, counters.
// Boards run on the workers' threads; the window's timer picks up their
// latest state a few times a second, so that no worker touches a widget.
class StationFrame : public wxFrame {
 public:
  // `jobFile`: a job file to open at once ("" for none).
  // Started with a job, the window is in operator mode: Start, Stop, Auto,
  // Reset and the lot's entries only, until Supervisor... unlocks the rest.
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
  // Starts the tiles whose last board failed, and only those.
  bool retryFailed();
  // Asks for the supervisor's password (or, with none set, for a new one);
  // true once unlocked.
  bool unlockSupervisor();
  bool operatorMode() const { return operatorOnly; }
  // The page written at the last lot's end, "" before one.
  const std::string& lastLotSummary() const { return lotSummaryPath; }
  // The full-screen operator view (F11): tiles and counters only.
  void setOperatorView(bool on);
  bool operatorView() const { return viewOnly; }
  // Lays the tiles out for the area they have.
  void layoutTiles();
  // The hot-plug path: an event as the port monitor hands it over.
  PortMonitor& portMonitor() { return *monitor; }

  // Told of every board, stage, lot end, adapter and job from now on; the
  // window owns it and lets it go first when it closes.
  void setListener(std::unique_ptr<StationListener> next);
  StationListener* stationListener() const { return listener.get(); }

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
  // The lot.
  wxTextCtrl* lotText;
  wxTextCtrl* workOrderText;
  wxTextCtrl* operatorText;
  wxTextCtrl* lotSizeText;  // boards to pass; "" for no limit
  wxButton* retryButton;
  wxButton* supervisorButton;
  wxCheckBox* soundCheck;
  wxStaticText* filesLabel;
  wxButton* resetButton;
  wxStaticText* statusText;
  wxScrolledWindow* tileArea;
  wxPanel* setupPanel;  // the job's settings and files: hidden in operator mode
  wxPanel* jobPanel;    // image and job file
  wxPanel* lotPanel;    // lot entries and the run's buttons

 private:
  struct Tile {
    StationTile* panel = nullptr;
    std::unique_ptr<StationWorker> worker;
    StationCounts counts;
    unsigned seen = ~0u;
    bool named = false;       // by the job: stays when unplugged
    bool gone = false;        // unplugged: goes once its board has ended
    bool lastFailed = false;  // its last board failed: Retry failed runs it again
    // Unplugged after a failed board: the tile stays, with FAIL and the
    // reason, until the operator switches it off.
    bool held = false;
    unsigned takenAway = 0;  // the worker's count of boards taken away, as seen
    // For the listener: a board told as started and not yet as ended, and
    // the stage last told.
    bool boardOpen = false;
    std::string toldStage;
    unsigned long toldTenth = ~0ul;
  };
  friend class StationRemote;
  void tellBoards(Tile& t, const TileSnapshot& state);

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
  void OnKey(wxKeyEvent& event);
  void OnTileAreaSize(wxSizeEvent& event);
  void OnBlink(wxTimerEvent& event);
  void OnGoneTimer(wxTimerEvent& event);
  void OnClickRetry(wxCommandEvent& event);
  void OnClickSupervisor(wxCommandEvent& event);
  void OnLotEnter(wxCommandEvent& event);

  void buildLotPanel(wxWindow* parent);
  void showMode();
  void signalFailure();
  bool checkBeforeStart(const StationJob& job, std::string& error);
  void lotReached();
  void refuseJob(const std::string& path, const std::string& error);

  void status(const std::string& text);
  void lockJob(bool locked);
  void showImageInfo();
  void showCounters();
  void showFiles();
  void enableCommands();
  void applyPortEvents();
  void joinAuto(Tile& t);
  void removeTile(std::size_t i);
  bool buildJob(std::shared_ptr<const StationJob>& job, std::string& error);
  wxString dialogFolder() const;

  StationJob loaded;  // image and, with a job file, all the rest
  bool imageLoaded = false;
  bool jobLocked = false;
  // A job refused at open: nothing runs until another job opens.
  bool jobRefused = false;
  std::string imageFileSha256;  // of the image file as loaded
  bool operatorOnly = false;
  bool viewOnly = false;
  long lotPassed = 0;
  bool lotComplete = false;
  bool lotReachedNow = false;
  std::int64_t lotStartMs = 0;  // UTC, the lot's first Start; 0 before it
  std::string lotSummaryPath;   // the last lot's summary page, once written  // the lot's size was
                                // reached; the run is ending
  bool retryOnly = false;       // the run under way is a Retry failed
  bool addingJobPorts = false;
  bool layingOut = false;
  wxStaticText* portLabelText = nullptr;
  long lotSize() const;  // 0 for none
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
  std::vector<StationReportRow> reportRows;
  std::string reportError;
  wxTimer timer;
  wxTimer blinkTimer;
  // Soon after a tile's adapter was pulled, until its worker has ended:
  // the tile goes without waiting for the timer's next tick.
  wxTimer goneTimer;
  bool closing = false;
  // A request from outside: a refusal is the reply, not a message box.
  bool remoteRequest = false;
  std::unique_ptr<StationListener> listener;
  // A listener's: the workers' changes bring a pick-up soon (goneTimer).
  std::atomic<bool> promptPickUp{false};
  std::atomic<bool> promptQueued{false};

  std::unique_ptr<PortMonitor> monitor;
  // SIGTERM, SIGHUP and SIGINT close the station as its close box does,
  // without asking: every board ends with its "w" and "r".
  std::unique_ptr<CloseOnSignals> closeOnSignals;
  StationPortEvents portEvents;
};

#endif
