#include "ViewerDialog.h"

#include <wx/dialog.h>
#include <wx/textctrl.h>

void showViewer(wxWindow* parent, const wxString& text) {
  wxDialog dialog(parent, wxID_ANY, "Dialog", wxDefaultPosition, wxSize(600, 500),
                  wxDEFAULT_DIALOG_STYLE);
  wxTextCtrl* view = new wxTextCtrl(&dialog, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                    wxSize(600, 500), wxTE_MULTILINE);
  // One SetValue for the whole text: appending piecewise is what freezes GTK.
  view->SetValue(text);
  dialog.ShowModal();
}
