// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/modalhook.h>

#include <cstdio>

#include "WindowTest.h"

namespace {

// A dialog no test expected must fail the test, not wait for a click.
class RefuseUnexpectedDialogs : public wxModalDialogHook {
 protected:
  int Enter(wxDialog* dialog) override {
    if (allowRealModalDialogs) return wxID_NONE;
    ADD_FAILURE() << "unexpected modal dialog \"" << dialog->GetTitle().utf8_str() << "\"";
    return wxID_CANCEL;
  }
  void Exit(wxDialog*) override {}
};

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str(), line) << "wxWidgets assertion " << cond.utf8_str() << " in "
                                        << func.utf8_str() << ": " << msg.utf8_str();
}

}  // namespace

bool allowRealModalDialogs = false;

// Defined in test_ttyusb0.cpp: only inside the script's mount namespace.
void registerTtyUsb0Tests();
// Defined in test_window_manager.cpp: only in the child it starts on a display of its own.
void registerWindowManagerProbe();
// Defined in test_vm_station.cpp: only inside the VM of tests/vm/vm_station.py.
void registerVmStationTests();

// A plain wxApp: the tests build their own frames, one at a time.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  registerTtyUsb0Tests();
  registerWindowManagerProbe();
  registerVmStationTests();
  // Listing the tests (CTest does at build time) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "no display: run the window tests under xvfb-run\n");
    return 2;
  }
  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    return 2;
  }
  wxTheApp->SetExitOnFrameDelete(false);
  wxSetAssertHandler(failOnAssert);
  RefuseUnexpectedDialogs refuse;
  refuse.Register();

  const int result = RUN_ALL_TESTS();

  refuse.Unregister();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
