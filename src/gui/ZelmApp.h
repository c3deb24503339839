// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMAPP_H
#define ZELMAPP_H

#include <wx/app.h>
#include <wx/string.h>

// The application: creates the one main window.
class ZelmApp : public wxApp {
 public:
  ~ZelmApp() override = default;
  bool OnInit() override;

  // Set from --data-folder before wxWidgets starts: work in dataFolder().
  static bool useDataFolder;
  // --station [JOB.toml]: the station window instead of the main window.
  static bool stationMode;
  static wxString stationJob;
  // Set when another window works in the same folder: the program exits with 1.
  static bool startRefused;
};

// The lock a window holds on its working folder for as long as it runs.
constexpr char kFolderLockName[] = ".zelmprogrammer.lock";
enum class FolderLock { Taken, Busy, Unavailable };
// Locks the working folder through kFolderLockName in it. Busy when another
// window holds it; Unavailable (with `err`) when no lock can be had there.
FolderLock lockWorkFolder(int& err);

// The window's own working folder for a start from the desktop menu:
// $XDG_DATA_HOME/zelmprogrammer, else ~/.local/share/zelmprogrammer. Empty
// when no home folder is known.
wxString dataFolder();

// Creates `folder` (and its parents) and an empty config.cfg in it where
// missing, then makes it the working folder. False with `error` set.
bool enterWorkFolder(const wxString& folder, wxString& error);

#endif
