// SPDX-License-Identifier: GPL-3.0-or-later
// The window for a user who may not open the adapter's port: the status line
// says so and how to fix it. Run by permission-test.sh as an unprivileged user
// on a pseudo-terminal that user may not open (/dev/ttyUSB0 inside a mount
// namespace, and its pts name); skipped when started any other way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ZelmMain.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::string logText() {
  std::ifstream in("log.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void pumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class PortPermission : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ZELM_DENIED_PORT"))
      GTEST_SKIP() << "run by tests/package/permission-test.sh (as root, which drops to nobody)";
    frame = new ZelmFrame(nullptr, -1);
    frame->Show();
  }
  void TearDown() override {
    if (!frame) return;
    frame->Destroy();
    pumpFor(50);
  }

  // The status line and the log name the refusal and the fix.
  void expectPermissionText(const std::string& device) {
    const std::string status = utf8(frame->statusText->GetLabel());
    EXPECT_THAT(status, StartsWith("Status   : Cound not open port"));
    EXPECT_THAT(status, HasSubstr("Permission denied"));
    EXPECT_THAT(status, HasSubstr("dialout"));
    EXPECT_THAT(status, HasSubstr("sudo usermod -aG dialout $USER"));
    EXPECT_THAT(status, HasSubstr("log"));
    EXPECT_FALSE(frame->buttonDetect->IsEnabled());
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr(device));
    EXPECT_THAT(log, HasSubstr("Permission denied"));
    EXPECT_THAT(log, HasSubstr("sudo usermod -aG dialout $USER"));
  }

  ZelmFrame* frame = nullptr;
};

TEST_F(PortPermission, StartUpOnTtyUsb0) {
  ASSERT_EQ("ttyUSB0", utf8(frame->comboBoxPort->GetValue()));
  expectPermissionText("/dev/ttyUSB0");
}

TEST_F(PortPermission, TypedPortName) {
  const std::string port = std::getenv("ZELM_DENIED_PORT");
  frame->comboBoxPort->SetValue(wxString::FromUTF8(port));
  wxCommandEvent enter(wxEVT_TEXT_ENTER, frame->comboBoxPort->GetId());
  enter.SetEventObject(frame->comboBoxPort);
  enter.SetString(frame->comboBoxPort->GetValue());
  frame->comboBoxPort->GetEventHandler()->ProcessEvent(enter);
  expectPermissionText("/dev/" + port);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "no display: run it under xvfb-run\n");
    return 2;
  }
  if (!wxTheApp->CallOnInit()) {
    wxEntryCleanup();
    return 2;
  }
  wxTheApp->SetExitOnFrameDelete(false);
  const int result = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
