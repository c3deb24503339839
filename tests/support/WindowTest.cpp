// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowTest.h"

#include <wx/app.h>
#include <wx/textctrl.h>

#include <chrono>
#include <thread>

#include "WxStrings.h"
#include "ZelmThread.h"

int ExpectMessage::OnInvoked(wxMessageDialog* dialog) const {
  out->message = dialog->GetMessage();
  out->caption = dialog->GetCaption();
  out->parent = dialog->GetParent();
  ++out->shown;
  return wxID_OK;
}

int ExpectViewer::OnInvoked(wxDialog* dialog) const {
  out->title = dialog->GetTitle();
  out->size = dialog->GetSize();
  out->parent = dialog->GetParent();
  for (wxWindow* child : dialog->GetChildren()) {
    if (wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(child)) {
      ++out->textControls;
      out->text = text->GetValue();
      out->textSize = text->GetSize();
      out->multiLine = text->IsMultiLine();
    }
  }
  ++out->shown;
  return wxID_OK;
}

int ExpectFileDialog::OnInvoked(wxFileDialog* dialog) const {
  *directory = dialog->GetDirectory();
  *wildcard = dialog->GetWildcard();
  return wxID_CANCEL;
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    wxYield();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void pumpFor(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pumpUntil([&] { return std::chrono::steady_clock::now() > deadline; }, ms + 1000);
}

void FrameTest::SetUp() {
  // The chip record outlives every frame; each test starts as the program does.
  currentChip->Init();
  work = std::make_unique<ScopedWorkDir>();
  writeFile(work->file("config.cfg"), "");
}

void FrameTest::TearDown() {
  if (frame) closeFrame();
  // A test that stopped with the flag cleared must not cancel the next one's jobs.
  frameProgrammer.setJobEnable(true);
  work.reset();
}

void FrameTest::buildFrame() {
  frame = new ZelmFrame(nullptr, -1);
  frame->Show();
}

void FrameTest::closeFrame() {
  ZelmFrame* closing = frame;
  frame = nullptr;
  closing->Close(true);
  pumpUntil([&] { return !wxTheApp->IsScheduledForDestruction(closing); }, 20000);
  // Whatever the frame left queued must be harmless now.
  pumpFor(50);
}

bool FrameTest::menuEnabled(long id) const { return frame->GetMenuBar()->IsEnabled(id); }

void FrameTest::menu(long id) {
  wxCommandEvent event(wxEVT_MENU, static_cast<int>(id));
  event.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(event);
}

void FrameTest::click(wxButton* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

void FrameTest::enterPort(const std::string& name) {
  frame->comboBoxPort->SetValue(wxString::FromUTF8(name));
  wxCommandEvent event(wxEVT_TEXT_ENTER, frame->comboBoxPort->GetId());
  event.SetEventObject(frame->comboBoxPort);
  event.SetString(frame->comboBoxPort->GetValue());
  frame->comboBoxPort->GetEventHandler()->ProcessEvent(event);
}

bool FrameTest::waitJobEnd(int timeoutMs) {
  return pumpUntil([&] { return !frame->jobRunning(); }, timeoutMs);
}

void FrameTest::answerFileDialogs(const std::string& path) {
  frame->fileDialog = [this, path](const FileDialogRequest& request) {
    dialogRequests.push_back(request);
    wxArrayString paths;
    if (!path.empty()) paths.Add(wxString::FromUTF8(path));
    return paths;
  };
}

void SimFrameTest::SetUp() {
  FrameTest::SetUp();
  buildFrame();
}

void SimFrameTest::TearDown() {
  FrameTest::TearDown();
  sim.reset();
}

void SimFrameTest::attach(zelmsim::ChipKind kind) {
  sim = std::make_unique<zelmsim::AdapterSim>(kind);
  ASSERT_TRUE(sim->start()) << "simulated adapter did not start";
  enterPort(sim->portName());
  ASSERT_EQ("Status   : Port " + sim->portName(), status());
}

void SimFrameTest::detect() {
  click(frame->buttonDetect);
  ASSERT_EQ("Status   : Chip detected", status());
}
