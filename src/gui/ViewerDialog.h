// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef VIEWERDIALOG_H
#define VIEWERDIALOG_H

#include <wx/dialog.h>
#include <wx/string.h>
#include <wx/window.h>

// The viewer of the file and log views: one text control that covers the
// dialog, filled once. Esc closes it, as it closes the desktop's dialogs.
class ViewerDialog : public wxDialog {
 public:
  ViewerDialog(wxWindow* parent, const wxString& text);
};

// Shows the viewer modally; returns when the user has closed it.
void showViewer(wxWindow* parent, const wxString& text);

#endif
