// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WINDOWTEST_H
#define WINDOWTEST_H

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/testing.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "TestFiles.h"
#include "WxStrings.h"
#include "ZelmMain.h"

// wxTEST_DIALOG reports its failures to GoogleTest instead of an assert box.
class GTestModalHook : public wxTestingModalHook {
 public:
  GTestModalHook(const char* file, int line, const char* func)
      : wxTestingModalHook(file, line, func) {}

 protected:
  void ReportFailure(const wxString& msg) override { ADD_FAILURE() << msg.utf8_str(); }
};
#undef wxTEST_DIALOG_HOOK_CLASS
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook

// A message box, answered with OK; its text and caption are kept.
struct ShownMessage {
  wxString message;
  wxString caption;
  wxWindow* parent = nullptr;
  int shown = 0;
};
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
 public:
  explicit ExpectMessage(ShownMessage* out) : out(out) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override;

 private:
  ShownMessage* out;
};

// The viewer dialog, closed at once; what it showed is kept.
struct ShownViewer {
  wxString title;
  wxSize size;
  wxWindow* parent = nullptr;
  wxString text;
  wxSize textSize;
  bool multiLine = false;
  int textControls = 0;
  int shown = 0;
};
class ExpectViewer : public wxExpectModalBase<wxDialog, ExpectViewer> {
 public:
  explicit ExpectViewer(ShownViewer* out) : out(out) {}

 protected:
  int OnInvoked(wxDialog* dialog) const override;

 private:
  ShownViewer* out;
};

// The real file dialog, cancelled; the folder it starts in and the filters
// it offers are kept.
class ExpectFileDialog : public wxExpectModalBase<wxFileDialog, ExpectFileDialog> {
 public:
  ExpectFileDialog(wxString* directory, wxString* wildcard)
      : directory(directory), wildcard(wildcard) {}

 protected:
  int OnInvoked(wxFileDialog* dialog) const override;

 private:
  wxString* directory;
  wxString* wildcard;
};

// Set while a test shows a real modal dialog and closes it itself; otherwise
// every dialog no test expected fails the test.
extern bool allowRealModalDialogs;

// Handles events until `done` holds or `timeoutMs` passes; returns `done()`.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Handles events for `ms` milliseconds.
void pumpFor(int ms);

// A fresh working directory with a config.cfg; the frame built in it, and
// destroyed (and its pending events handled) at the end of the test.
class FrameTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the frame; a missing config.cfg must be answered by the caller.
  void buildFrame();
  // Closes the frame as the close box does and waits until it is gone.
  void closeFrame();

  bool menuEnabled(long id) const;
  void menu(long id);
  void click(wxButton* button);
  // Types a port name into the box and presses Enter.
  void enterPort(const std::string& name);
  std::string status() const { return utf8(frame->statusText->GetLabel()); }
  // Waits for the running job to end; false on timeout.
  bool waitJobEnd(int timeoutMs = 30000);
  // The file dialogs answer with this path (empty: cancel), and record what was asked.
  void answerFileDialogs(const std::string& path);

  std::unique_ptr<ScopedWorkDir> work;
  ZelmFrame* frame = nullptr;
  std::vector<FileDialogRequest> dialogRequests;
};

// A FrameTest with the simulated adapter typed into the port box.
class SimFrameTest : public FrameTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the adapter with `kind` and opens its port through the box.
  void attach(zelmsim::ChipKind kind = zelmsim::ChipKind::AT89S52);
  void detect();

  std::unique_ptr<zelmsim::AdapterSim> sim;
};

#endif
