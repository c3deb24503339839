// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on the desktop: its icon, the menus' keyboard accelerators
// and files dropped on it.
#include <wx/accel.h>
#include <wx/dnd.h>

#include "ZelmIcon.h"
#include "ZelmMain.h"

namespace {

// A file dropped anywhere on the window is loaded as "&Load" loads it.
class LoadDropTarget : public wxFileDropTarget {
 public:
  // A copy, never a move: a file manager must not take the user's file away.
  explicit LoadDropTarget(ZelmFrame* frame) : frame(frame) { SetDefaultAction(wxDragCopy); }

  // While a job runs "&Load" is disabled, and so is the drop.
  wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult def) override {
    return OnDragOver(x, y, def);
  }
  wxDragResult OnDragOver(wxCoord, wxCoord, wxDragResult def) override {
    return frame->jobRunning() ? wxDragNone : (def == wxDragMove ? wxDragCopy : def);
  }
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override {
    // "&Load" too takes the first of several files.
    if (files.empty()) return false;
    return frame->loadPath(files[0]);
  }

 private:
  ZelmFrame* frame;
};

}  // namespace

void ZelmFrame::setupDesktop() {
  const wxIconBundle icons = zelmIcons();
  if (!icons.IsEmpty()) SetIcons(icons);
  addMenuAccelerators();

  // The controls take drops of their own (text into the report area and the
  // port box): each gets the window's target, so that a file is loaded
  // wherever it lands.
  SetDropTarget(new LoadDropTarget(this));
  for (wxWindow* child : GetChildren())
    if (!child->IsTopLevel() && child != GetMenuBar())
      child->SetDropTarget(new LoadDropTarget(this));
}

void ZelmFrame::addMenuAccelerators() {
  const struct {
    wxMenu* menu;
    long id;
    int key;
  } keys[] = {
      {fileMenu, idMenuLoadFile, 'O'},
      {flashMenu, idMenuWriteFlash, 'P'},
      {flashMenu, idMenuVerifyFlash, 'R'},
      {fileMenu, idMenuQuit, 'Q'},
  };
  // Shown beside the item, after its label, which stays as it is; the
  // toolkit only lets an enabled item's key through, so the enabling rule holds.
  for (const auto& key : keys) {
    wxMenuItem* item = key.menu->FindItem(key.id);
    if (!item) continue;
    wxAcceleratorEntry accel(wxACCEL_CTRL, key.key, static_cast<int>(key.id));
    item->SetAccel(&accel);
  }
}
