// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMMAIN_H
#define ZELMMAIN_H

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "Dravik.h"
#include "FileStamp.h"
#include "ZelmProgrammer.h"

class CloseOnSignals;
class ZelmThread;
struct JobChannel;

// What the window asks a file dialog for.
struct FileDialogRequest {
  wxString message;
  wxString defaultDir;
  wxString wildcard;
  long style = 0;
};
// The chosen paths; empty when the user cancelled.
using FileDialogFunction = std::function<wxArrayString(const FileDialogRequest&)>;

// Shows the real wxFileDialog.
wxArrayString showFileDialog(const FileDialogRequest& request);

extern const long idMenuLoadFile;
extern const long idMenuShowLoadedFile;
extern const long idMenuShowLogFile;
extern const long idMenuQuit;
extern const long idMenuVerifyFlash;
extern const long idMenuWriteFlash;
extern const long idMenuEraseFlash;
extern const long idMenuDumpFlash;
extern const long idMenuShowFlash;
extern const long idMenuLockMode2;
extern const long idMenuLockMode3;
extern const long idMenuLockMode4;
extern const long idMenuAbout;

extern wxArrayString comboBoxPortChoices;
extern std::unique_ptr<Dravik> currentChip;
// The window's serial descriptor: always the one frameProgrammer holds (-1 when
// opening failed, 0 before the first opening).
extern int fd;
extern int interface;
extern wxMenu* fileMenu;
extern wxMenu* flashMenu;
extern wxMenu* lockMenu;
extern wxMenu* helpMenu;
// The window's own engine, for the short exchanges on the GUI thread.
extern ZelmProgrammer frameProgrammer;

extern const char* const kHomePage;
// The About box's last lines: name, version and licence.
extern const char* const kAboutNameAndLicence;

// The largest file the window reads whole (config.cfg, the viewers): no file
// it shows is anywhere near this; one that is was picked by mistake.
constexpr std::size_t kMaxTextFileSize = 64u << 20;

class ZelmFrame : public wxFrame {
 public:
  ZelmFrame(wxWindow* parent, wxWindowID id);
  ~ZelmFrame() override;

  static const long ID_buttonDetect;
  static const long ID_buttonPortDetect;
  static const long ID_buttonCloseWindow;
  static const long ID_buttonStopJob;
  static const long ID_comboBoxPort;
  static const long ID_Gauge;
  static const long ID_TextWindow;

  wxButton* buttonDetect = nullptr;
  wxButton* buttonPortDetect = nullptr;
  wxButton* buttonCloseWindow = nullptr;
  wxButton* buttonStopJob = nullptr;
  wxComboBox* comboBoxPort = nullptr;
  wxProgressDialog* progress = nullptr;
  // Never dereferenced after Run(): a job thread deletes itself.
  ZelmThread* workerThread = nullptr;
  wxStaticText* manufactureText = nullptr;
  wxStaticText* chipNameText = nullptr;
  wxStaticText* lockBitsText = nullptr;
  wxStaticText* statusText = nullptr;
  wxStaticText* loadedFileNameText = nullptr;
  wxStaticText* progressText = nullptr;
  wxTextCtrl* textWindow = nullptr;
  wxGauge* processBar = nullptr;
  wxString loadedFileName;
  // The image that "&Write" and "&Verify" use: the loaded file itself, or the
  // image its conversion wrote. Empty while no load has succeeded.
  wxString imageFileName;
  // Why the last load failed; empty once a load succeeds.
  wxString loadFailure;

  // Every file dialog of the window goes through this; tests answer it.
  FileDialogFunction fileDialog = showFileDialog;

  // --- layout and start-up (ZelmMain.cpp) ---
  // Enabling rule, then the report area and both "X" buttons hidden.
  void setupShowMenu();
  void setupFromConfig();
  wxString loadFile(const wxString& fileName);
  void log(const wxString& logline, bool clear);
  // Sets a static text's label and lets it grow to show all of it.
  void setLabelFitted(wxStaticText* text, const wxString& label);
  // The whole text is the label and the tooltip; the line shows what fits.
  void setStatusLine(const wxString& text);

  // Room between the controls and the client area's right and bottom edges.
  static constexpr int kClientMargin = 10;
  static constexpr int kMinClientWidth = 900;
  // The client area that shows every control whole.
  wxSize neededClientSize() const;

  // --- port, detection, window controls (ZelmMain_port.cpp) ---
  void openPort();
  void portDetect();
  void OnClickPortDetect(wxCommandEvent& event);
  void OnComboBoxPortChange(wxCommandEvent& event);
  void OnClickDetect(wxCommandEvent& event);
  void OnClickCloseWindow(wxCommandEvent& event);
  void OnClickStopJob(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);
  void OnMenuQuit(wxCommandEvent& event);

  // --- flash and lock commands (ZelmMain_flash.cpp) ---
  void OnMenuLoadFile(wxCommandEvent& event);
  void OnMenuVerifyFlash(wxCommandEvent& event);
  void OnMenuWriteFlash(wxCommandEvent& event);
  void OnMenuDumpFlash(wxCommandEvent& event);
  void OnMenuShowFlash(wxCommandEvent& event);
  void OnMenuEraseFlash(wxCommandEvent& event);
  void OnMenuLockMode2(wxCommandEvent& event);
  void OnMenuLockMode3(wxCommandEvent& event);
  void OnMenuLockMode4(wxCommandEvent& event);

  // Where the file dialogs start: the loaded file's folder, else the home folder.
  wxString dialogFolder() const;

  // What "&Load" does with the file chosen, for any way a file comes in (a
  // drop); refused, false, while a job runs.
  bool loadPath(const wxString& path);
  // The loaded file as the load found it; Write and Verify load it again
  // when it is no longer so.
  FileStamp loadedStamp;

  // --- viewers (ZelmMain_view.cpp) ---
  void showFile(const wxString& fileName);
  void OnMenuShowLoadedFile(wxCommandEvent& event);
  void OnMenuShowLogFile(wxCommandEvent& event);

  // --- jobs ---
  bool jobRunning() const { return jobActive; }
  // The running job has made its last report (GUI thread, from WindowJobView).
  void jobFinished();
  // A status text the running job reported (GUI thread, from WindowJobView).
  void jobStatus(const wxString& text);

 private:
  void applyEnablingRule();
  void applyVisibilityRule();
  // The status line as wide as the client area allows.
  void fitStatusLine();
  void OnSize(wxSizeEvent& event);
  // Opens the port the box shows unless it is the one open; false if it cannot be opened.
  bool ensurePortOpen();
  void lockMode(int mode);
  // No chip: the record zeroed and the read-out lines back to their start texts.
  void forgetChip();
  // Puts the port's opening failure in the status line.
  void showOpenFailure();
  // False, with the status line and the log saying why, when the last load failed.
  bool imageUsable(const wxString& command);
  // False, with the status line and the log saying why, when `path` cannot take a dump.
  bool dumpTargetUsable(const wxString& path);
  // Ends a load: the image to use from now on, or why there is none.
  void loadSucceeded(const wxString& image);
  void loadFailed(const wxString& why);
  // A job thread with the gauge and the job code handed over.
  ZelmThread* newJob(int job);
  // Create and Run; on failure the status line says so and the commands come back.
  bool startJob(ZelmThread* thread);
  // The dump job of "&Dump to file" and "&Show".
  void startDump(const wxString& path);
  void startWrite();
  void startVerify();

  // --- keeping up with the build (ZelmMain_reload.cpp) ---
  // The command that runs once the reload it started has ended.
  enum class AfterReload { Nothing, Write, Verify };
  // True when the loaded file changed on disk and its reload runs as a job:
  // `next` then starts when the reload ends. A reload done at once is false.
  bool reloadIfChanged(AfterReload next);
  // The load job of a reload has ended: run, or drop, the command waiting.
  void reloadEnded();
  // The image's size and checksums in the log and the loaded file's tooltip.
  void showImageChecksums(const wxString& image);

  // --- icon, accelerators, drops (ZelmMain_desktop.cpp) ---
  void setupDesktop();
  void addMenuAccelerators();

  // The port name that openPort opened last.
  wxString openedPort;
  bool jobActive = false;
  // The job code of the running job, and the last status it reported.
  int runningJob = 0;
  wxString runningJobStatus;
  // The image the running load job writes.
  wxString pendingImage;
  std::unique_ptr<JobChannel> jobChannel;
  // SIGTERM, SIGHUP and SIGINT close the window as its close box does.
  std::unique_ptr<CloseOnSignals> closeOnSignals;
  AfterReload afterReload = AfterReload::Nothing;
  // The stop button was pressed during the reload: the command must not start.
  bool afterReloadStopped = false;

  wxDECLARE_EVENT_TABLE();
};

#endif
