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
};

// The window's own working folder for a start from the desktop menu:
// $XDG_DATA_HOME/zelmprogrammer, else ~/.local/share/zelmprogrammer. Empty
// when no home folder is known.
wxString dataFolder();

// Creates `folder` (and its parents) and an empty config.cfg in it where
// missing, then makes it the working folder. False with `error` set.
bool enterWorkFolder(const wxString& folder, wxString& error);

#endif
