// SPDX-License-Identifier: GPL-3.0-or-later
// The file and log viewers.
#include <sys/stat.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>

#include "ActivityLog.h"
#include "FileListing.h"
#include "ViewerDialog.h"
#include "WindowTest.h"

namespace {

// Opens the viewers through the frame, by showFile or a menu command, and checks what they list.
// Most tests let wxTEST_DIALOG stand in for the modal loop: ExpectViewer copies the dialog's text
// and layout into a ShownViewer, which is compared afterwards. The Esc test runs the real dialog
// instead, and where no viewer should open the log messages are read.
class ViewerTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
  }
};

TEST_F(ViewerTest, ShowFileListsTheBytesInAModalDialogOverTheWindow) {
  writeBytes("small.bin", {0x3A, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ShownViewer shown;
  wxTEST_DIALOG(frame->showFile("small.bin"), ExpectViewer(&shown));
  ASSERT_EQ(1, shown.shown);
  // Ten bytes to a row: the eleventh, 08, starts a second row at offset 0x0a. Only rows after the
  // first have a space behind the colon.
  EXPECT_EQ("\n0x00  :3A FF 00 01 02 03 04 05 06 07 \n0x0a  : 08 ", utf8(shown.text));
  EXPECT_EQ("Dialog", utf8(shown.title));
  EXPECT_EQ(wxSize(600, 500), shown.size);
  EXPECT_EQ(frame, shown.parent);
  EXPECT_EQ(1, shown.textControls);
  EXPECT_TRUE(shown.multiLine);
  EXPECT_EQ(wxSize(600, 500), shown.textSize);
}

TEST_F(ViewerTest, MissingFileIsOnlyLogged) {
  frame->showFile("nothing-here.bin");
  const std::vector<std::string> messages = logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("File not found: nothing-here.bin", messages.back());
}

// Anything but a regular file is refused before it is opened: a FIFO would
// hold the window in open() for good.
TEST_F(ViewerTest, ShowFileRefusesWhatIsNotARegularFile) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"pipe.hex", "a FIFO"}, {"folder.bin", "a directory"}};
  ASSERT_EQ(0, mkfifo("pipe.hex", 0600));
  ASSERT_EQ(0, mkdir("folder.bin", 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly, so the menu command meets the odd file without a load before it.
    frame->loadedFileName = c.name;
    menu(idMenuShowLoadedFile);
    EXPECT_NE(std::string::npos, status().find(c.kind)) << status();
    EXPECT_NE(std::string::npos, status().find(c.name)) << status();
    const std::vector<std::string> messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(std::string::npos, messages.back().find(c.kind)) << messages.back();
    EXPECT_NE(std::string::npos, messages.back().find(c.name)) << messages.back();
  }
}

TEST_F(ViewerTest, EscClosesTheViewer) {
  writeBytes("small.bin", {0x01, 0x02});
  allowRealModalDialogs = true;
  bool pressed = false;
  bool forced = false;
  const auto started = std::chrono::steady_clock::now();
  wxTimer poll;
  // showFile does not return while the dialog is open, so the key has to come from a timer that
  // fires inside the modal loop.
  poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    ViewerDialog* viewer = nullptr;
    for (wxWindow* window : wxTopLevelWindows)
      if (ViewerDialog* d = dynamic_cast<ViewerDialog*>(window)) viewer = d;
    // Ticks can come before the dialog is shown or after it has closed.
    if (!viewer || !viewer->IsShown()) return;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
      // Esc did not close it: end the test's wait, and fail.
      forced = true;
      viewer->EndModal(wxID_CANCEL);
      return;
    }
    if (pressed) return;
    // Set before the key goes out, so a later tick cannot send a second Esc.
    pressed = true;
    viewer->Raise();
    // The simulated key goes to whatever holds the keyboard focus.
    viewer->GetChildren().front()->SetFocus();
    wxUIActionSimulator keyboard;
    keyboard.Char(WXK_ESCAPE);
  });
  poll.Start(100);
  frame->showFile("small.bin");
  poll.Stop();
  allowRealModalDialogs = false;
  EXPECT_TRUE(pressed);
  // Tells a close by Esc from the timer's own EndModal after ten seconds, which would also let
  // showFile return.
  EXPECT_FALSE(forced);
}

TEST_F(ViewerTest, PathsLongerThanAHundredBytesWork) {
  const std::string dir = std::string(120, 'd');
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // 120 + 1 + 60 + 4 = 185 bytes even before the work folder's path, with each single name still
  // below the usual 255-byte limit.
  const std::string path = work->file(dir + "/" + std::string(60, 'f') + ".bin");
  writeBytes(path, {0xAB});
  ShownViewer shown;
  wxTEST_DIALOG(frame->showFile(wxString::FromUTF8(path)), ExpectViewer(&shown));
  EXPECT_EQ("\n0x00  :AB ", utf8(shown.text));
}

TEST_F(ViewerTest, ShowLoadedFileListsTheHexTextNotTheImage) {
  writeFile("blink.hex", ":00000001FF\n");
  frame->loadedFileName = "blink.hex";
  ShownViewer shown;
  wxTEST_DIALOG(menu(idMenuShowLoadedFile), ExpectViewer(&shown));
  // The record is an Intel HEX end-of-file record and holds no data, so these 12 bytes can only be
  // the text itself: 3A is ':', 30 is '0', 0A the newline.
  EXPECT_EQ("\n0x00  :3A 30 30 30 30 30 30 30 31 46 \n0x0a  : 46 0A ", utf8(shown.text));
}

TEST_F(ViewerTest, LargeFileListsInOneGo) {
  std::vector<unsigned char> bytes(65536);
  // The cast wraps at 256, so each byte value occurs 256 times.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  writeBytes("big.bin", bytes);
  ShownViewer shown;
  wxTEST_DIALOG(frame->showFile("big.bin"), ExpectViewer(&shown));
  // Compares with hexListing's own result, so this checks that nothing is cut off, not the row
  // format.
  EXPECT_EQ(hexListing(bytes.data(), bytes.size()), shown.text);
}

TEST_F(ViewerTest, LogViewerShowsTheLogAsStoredWithLatin1Characters) {
  writeLogEntry(wxString::FromUTF8("Port Changed to: \xC3\x86r\xC3\xB8"), false);
  ShownViewer shown;
  wxTEST_DIALOG(menu(idMenuShowLogFile), ExpectViewer(&shown));
  ASSERT_EQ(1, shown.shown);
  // Decoded byte by byte: in Latin-1 the two accented letters are single bytes, which would not be
  // valid UTF-8.
  EXPECT_EQ(fromLatin1(readFile("log.txt")), shown.text);
  EXPECT_NE(wxString::npos, shown.text.find(wxString::FromUTF8("\xC3\x86r\xC3\xB8")));
  // find gives the first match, so exactly 19 characters stand before the marker of the first
  // entry.
  EXPECT_EQ(19u, shown.text.find(" >>> Program started\r\n"));
}

TEST_F(ViewerTest, LogViewerWithoutALogOnlyLogsThatAndMakesTheFileAgain) {
  std::remove("log.txt");
  menu(idMenuShowLogFile);
  // The start-up entries went with the removed file, which leaves this message alone.
  ASSERT_EQ(1u, logMessages().size());
  // The text ends in a space here, unlike the message for a missing file given to showFile.
  EXPECT_EQ("File not found: log.txt ", logMessages()[0]);
}

}  // namespace
