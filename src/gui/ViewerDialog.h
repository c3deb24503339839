#ifndef VIEWERDIALOG_H
#define VIEWERDIALOG_H

#include <wx/string.h>
#include <wx/window.h>

// The modal viewer of the file and log views: one text control that covers
// the dialog, filled once. Returns when the user has closed it.
void showViewer(wxWindow* parent, const wxString& text);

#endif
