// SPDX-License-Identifier: GPL-3.0-or-later
#include "ViewerDialog.h"

#include <wx/textctrl.h>

ViewerDialog::ViewerDialog(wxWindow* parent, const wxString& text)
    : wxDialog(parent, wxID_ANY, "Dialog", wxDefaultPosition, wxSize(600, 500),
               wxDEFAULT_DIALOG_STYLE) {
  wxTextCtrl* view = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                    wxSize(600, 500), wxTE_MULTILINE);
  // One SetValue for the whole text: appending piecewise is what freezes GTK.
  view->SetValue(text);
  // wxDialog maps Esc to a Cancel or OK button, and the viewer has none. The
  // hook sees the key before the text control does.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
      Close();
      return;
    }
    event.Skip();
  });
}

void showViewer(wxWindow* parent, const wxString& text) {
  ViewerDialog dialog(parent, text);
  dialog.ShowModal();
}
