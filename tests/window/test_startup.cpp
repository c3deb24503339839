// SPDX-License-Identifier: GPL-3.0-or-later
// The main window right after start-up: layout, menus, config.cfg, the log,
// and the controls that need no adapter.
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/menu.h>

#include <algorithm>
#include <cstdio>

#include "WindowTest.h"

namespace {

class StartupTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
  }
};

TEST(StaticState, IdentifiersAreDrawnInOrderControlsThenMenus) {
  const long ids[] = {ZelmFrame::ID_buttonDetect,
                      ZelmFrame::ID_buttonPortDetect,
                      ZelmFrame::ID_buttonCloseWindow,
                      ZelmFrame::ID_buttonStopJob,
                      ZelmFrame::ID_comboBoxPort,
                      ZelmFrame::ID_Gauge,
                      ZelmFrame::ID_TextWindow,
                      idMenuLoadFile,
                      idMenuShowLoadedFile,
                      idMenuShowLogFile,
                      idMenuQuit,
                      idMenuVerifyFlash,
                      idMenuWriteFlash,
                      idMenuEraseFlash,
                      idMenuDumpFlash,
                      idMenuShowFlash,
                      idMenuLockMode2,
                      idMenuLockMode3,
                      idMenuLockMode4,
                      idMenuAbout};
  for (std::size_t i = 1; i < sizeof ids / sizeof ids[0]; ++i)
    EXPECT_EQ(ids[i - 1] + 1, ids[i]) << "identifier " << i;
}

TEST_F(StartupTest, FrameHasNoTitleTheStatedSizeAndName) {
  EXPECT_EQ("", utf8(frame->GetTitle()));
  // Created at 900 x 400, then given the client area its controls need: a
  // window manager's title bar and borders must not eat the status line.
  EXPECT_EQ(frame->neededClientSize(), frame->GetClientSize());
  EXPECT_GE(frame->GetClientSize().x, 900);
  EXPECT_EQ(900, frame->GetSize().x);
  EXPECT_EQ("id", utf8(frame->GetName()));
}

TEST_F(StartupTest, ControlsHaveTheirLabelsAndPositions) {
  struct Case {
    const char* what;
    wxWindow* window;
    const char* label;
    wxPoint position;
  };
  const Case cases[] = {
      {"port box", frame->comboBoxPort, nullptr, {10, 10}},
      {"port detect", frame->buttonPortDetect, "Detect USB ports", {160, 10}},
      {"manufacturer", frame->manufactureText, "Manufacture : ", {10, 70}},
      {"chip name", frame->chipNameText, "Chipname    : ", {10, 100}},
      {"lock mode", frame->lockBitsText, "Lockmode   : ", {10, 130}},
      {"loaded file", frame->loadedFileNameText, "Loaded file   : ", {10, 180}},
      {"report area", frame->textWindow, nullptr, {550, 10}},
      {"close report", frame->buttonCloseWindow, "X", {860, 10}},
      {"detect chip", frame->buttonDetect, "Detect chip", {10, 250}},
      {"progress", frame->progressText, "Progress", {350, 265}},
      {"gauge", frame->processBar, nullptr, {10, 300}},
      {"stop", frame->buttonStopJob, "X", {865, 300}},
      {"status", frame->statusText, nullptr, {10, 330}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.position, c.window->GetPosition());
    if (c.label) {
      EXPECT_EQ(c.label, utf8(c.window->GetLabel()));
    }
  }
  EXPECT_TRUE(frame->textWindow->IsMultiLine());
  EXPECT_EQ("", utf8(frame->textWindow->GetValue()));
  EXPECT_EQ(wxSize(300, 280), frame->textWindow->GetSize());
  EXPECT_TRUE(frame->processBar->IsVertical() == false);
  EXPECT_EQ(0, frame->processBar->GetValue());
  EXPECT_TRUE(frame->comboBoxPort->HasFlag(wxTE_PROCESS_ENTER));
}

TEST_F(StartupTest, TextsUseArialSwissNormalAtTheirSizes) {
  const struct {
    wxStaticText* text;
    int points;
  } cases[] = {{frame->manufactureText, 20}, {frame->chipNameText, 20},
               {frame->lockBitsText, 20},    {frame->loadedFileNameText, 15},
               {frame->progressText, 20},    {frame->statusText, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text->GetLabel()));
    const wxFont font = c.text->GetFont();
    EXPECT_EQ(c.points, font.GetPointSize());
    EXPECT_EQ(wxFONTSTYLE_NORMAL, font.GetStyle());
    EXPECT_EQ(wxFONTWEIGHT_NORMAL, font.GetWeight());
    EXPECT_FALSE(font.GetUnderlined());
  }
}

TEST_F(StartupTest, MenuItemsAreEnabledOnlyWhereNoFileAndNoChipAreNeeded) {
  // The accelerator stands after a tab, beside the label, which is unchanged.
  const struct {
    long id;
    const char* label;
    const char* help;
    bool enabled;
    const char* accel;
  } items[] = {
      {idMenuLoadFile, "&Load", "Load file", true, "Ctrl+O"},
      {idMenuShowLogFile, "&Show log file", "Show log file", true, ""},
      {idMenuShowLoadedFile, "&Show loaded file", "Show loaded file", false, ""},
      {idMenuQuit, "&Quit", "Quit the application", true, "Ctrl+Q"},
      {idMenuVerifyFlash, "&Verify", "Verify", false, "Ctrl+R"},
      {idMenuWriteFlash, "&Write", "Write", false, "Ctrl+P"},
      {idMenuDumpFlash, "&Dump to file", "Dump", false, ""},
      {idMenuShowFlash, "&Show", "Show", true, ""},
      {idMenuEraseFlash, "&Erase", "Erase", false, ""},
      {idMenuLockMode2, "&Mode2", "Mode 2", false, ""},
      {idMenuLockMode3, "&Mode3", "Mode 3", false, ""},
      {idMenuLockMode4, "&Mode4", "Mode 4", false, ""},
      {idMenuAbout, "&About", "About", true, ""},
  };
  wxMenuBar* bar = frame->GetMenuBar();
  ASSERT_EQ(4u, bar->GetMenuCount());
  EXPECT_EQ("&File", utf8(bar->GetMenuLabel(0)));
  EXPECT_EQ("&Flash", utf8(bar->GetMenuLabel(1)));
  EXPECT_EQ("&Lock", utf8(bar->GetMenuLabel(2)));
  EXPECT_EQ("&Help", utf8(bar->GetMenuLabel(3)));
  for (const auto& item : items) {
    SCOPED_TRACE(item.label);
    const wxMenuItem* found = bar->FindItem(item.id);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(std::string(item.label) + (*item.accel ? std::string("\t") + item.accel : ""),
              utf8(found->GetItemLabel()));
    EXPECT_EQ(item.help, utf8(found->GetHelp()));
    EXPECT_EQ(item.enabled, menuEnabled(item.id));
  }
  EXPECT_TRUE(frame->loadedFileName.empty());
}

TEST_F(StartupTest, ReportAreaAndBothCloseButtonsAreHidden) {
  EXPECT_FALSE(frame->textWindow->IsShown());
  EXPECT_FALSE(frame->buttonCloseWindow->IsShown());
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  EXPECT_TRUE(frame->buttonDetect->IsShown());
}

// The stop button belongs to a running job, whatever a gauge left behind shows.
TEST_F(StartupTest, StopButtonStaysHiddenAndDisabledWhileNoJobRuns) {
  EXPECT_FALSE(frame->buttonStopJob->IsEnabled());
  frame->processBar->SetValue(3);
  frame->setupShowMenu();
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  EXPECT_FALSE(frame->buttonStopJob->IsEnabled());
}

TEST_F(StartupTest, LogBeginsWithProgramStartedAndHasNoUserIdLine) {
  const std::vector<std::string> messages = logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("Program started", messages[0]);
  for (const std::string& m : messages) EXPECT_EQ(std::string::npos, m.find("userId")) << m;
}

// GTK keeps a text at the size it had before its font grew unless it is refitted.
TEST_F(StartupTest, StaticTextsShowTheirWholeLabel) {
  const auto expectWhole = [](wxStaticText* text) {
    SCOPED_TRACE(utf8(text->GetLabel()));
    const wxSize extent = text->GetTextExtent(text->GetLabel());
    EXPECT_GE(text->GetSize().x, extent.x);
    EXPECT_GE(text->GetSize().y, extent.y);
  };
  for (wxStaticText* text : {frame->manufactureText, frame->chipNameText, frame->lockBitsText,
                             frame->loadedFileNameText, frame->progressText, frame->statusText})
    expectWhole(text);

  frame->setLabelFitted(frame->lockBitsText, "Lockmode     : Mode 1, no lock protection");
  expectWhole(frame->lockBitsText);
  frame->setLabelFitted(frame->manufactureText, "Manufacture : Unknown");
  expectWhole(frame->manufactureText);
  // "Progress" keeps the size it was made with; the status line spans the
  // client area (a longer text ends in an ellipsis there).
  EXPECT_GE(frame->progressText->GetSize().x, 900);
  frame->setStatusLine("OK");
  expectWhole(frame->statusText);
  EXPECT_EQ(frame->GetClientSize().x - 20, frame->statusText->GetSize().x);
}

TEST_F(StartupTest, StopPressedWhileNoJobRunsLeavesNoStopBehind) {
  ASSERT_TRUE(frameProgrammer.stopToken()->enabled());
  click(frame->buttonStopJob);
  EXPECT_TRUE(frameProgrammer.stopToken()->enabled());
}

TEST_F(StartupTest, UpperCloseButtonHidesTheReportArea) {
  frame->textWindow->Show();
  frame->buttonCloseWindow->Show();
  click(frame->buttonCloseWindow);
  EXPECT_FALSE(frame->textWindow->IsShown());
  EXPECT_FALSE(frame->buttonCloseWindow->IsShown());
}

TEST_F(StartupTest, AboutNamesTheChipsAndTheHomePage) {
  ShownMessage shown;
  wxTEST_DIALOG(menu(idMenuAbout), ExpectMessage(&shown));
  EXPECT_EQ(1, shown.shown);
  EXPECT_EQ("About", utf8(shown.caption));
  EXPECT_EQ(std::string("Programmer for \n89S51,89S52 and 89S8253 \n") + kHomePage + "\n\n" +
                kAboutNameAndLicence,
            utf8(shown.message));
  EXPECT_EQ(frame, shown.parent);
}

TEST_F(StartupTest, QuitClosesTheWindow) {
  menu(idMenuQuit);
  ZelmFrame* closing = frame;
  frame = nullptr;
  EXPECT_TRUE(pumpUntil([&] { return !wxTheApp->IsScheduledForDestruction(closing); }));
  EXPECT_EQ(nullptr, wxWindow::FindWindowByName("id"));
}

TEST_F(StartupTest, LoadFileReturnsEveryLineEndedAndMakesItTheLoadedFile) {
  writeFile("two.txt", "first line\nsecond \xE6 line");
  const wxString content = frame->loadFile("two.txt");
  EXPECT_EQ(wxString::FromUTF8("first line\nsecond \xC3\xA6 line\n"), content);
  EXPECT_EQ("two.txt", utf8(frame->loadedFileName));
}

class MissingConfigTest : public FrameTest {};

TEST_F(MissingConfigTest, FejlBoxNamesTheFileThenStartUpGoesOn) {
  std::remove("config.cfg");
  ShownMessage shown;
  wxTEST_DIALOG(buildFrame(), ExpectMessage(&shown));
  ASSERT_EQ(1, shown.shown);
  EXPECT_EQ("Fejl", utf8(shown.caption));
  EXPECT_EQ("Fil: config.cfg findes ikke.", utf8(shown.message));
  EXPECT_TRUE(frame->loadedFileName.empty());
  ASSERT_FALSE(logMessages().empty());
  EXPECT_EQ("Program started", logMessages()[0]);
}

TEST_F(MissingConfigTest, ConfigThatIsAFifoDoesNotHoldStartUp) {
  std::remove("config.cfg");
  ASSERT_EQ(0, mkfifo("config.cfg", 0600));
  // Not a file that can be read: the same box as for a missing one, then on.
  ShownMessage shown;
  wxTEST_DIALOG(buildFrame(), ExpectMessage(&shown));
  EXPECT_EQ(1, shown.shown);
  EXPECT_TRUE(frame->loadedFileName.empty());
  EXPECT_EQ("Program started", logMessages().at(0));
}

TEST_F(MissingConfigTest, AnyConfigContentHasNoVisibleEffect) {
  writeFile("config.cfg", "port=ttyUSB7\n\xFF\xFE garbage\n");
  buildFrame();
  EXPECT_TRUE(frame->loadedFileName.empty());
  EXPECT_FALSE(menuEnabled(idMenuShowLoadedFile));
}

// /dev/ttyUSB* does not exist on the test machines.
class NoAdapterTest : public StartupTest {};

const char* const kNoPort = "Status   : Cound not open port: No such file or directory";

TEST_F(NoAdapterTest, PortListHoldsNoneAndDetectChipIsDisabled) {
  ASSERT_EQ(1u, frame->comboBoxPort->GetCount());
  EXPECT_EQ("None", utf8(frame->comboBoxPort->GetString(0)));
  EXPECT_EQ("None", utf8(frame->comboBoxPort->GetValue()));
  EXPECT_EQ(kNoPort, status());
  EXPECT_EQ(-1, fd);
  EXPECT_FALSE(frame->buttonDetect->IsEnabled());
}

TEST_F(NoAdapterTest, DetectUsbPortsListsAgainWithoutDuplicates) {
  click(frame->buttonPortDetect);
  EXPECT_EQ(1u, frame->comboBoxPort->GetCount());
  EXPECT_EQ(kNoPort, status());
  EXPECT_FALSE(frame->buttonDetect->IsEnabled());
}

TEST_F(NoAdapterTest, CommandsOnAPortThatCannotOpenSayHowTheyFailed) {
  enterPort("ttyNothingHere");
  EXPECT_EQ(kNoPort, status());
  EXPECT_FALSE(frame->buttonDetect->IsEnabled());
  const std::vector<std::string> messages = logMessages();
  EXPECT_NE(messages.end(),
            std::find(messages.begin(), messages.end(), "Port Changed to: ttyNothingHere"));

  frame->comboBoxPort->SetValue("ttyNothingEither");
  menu(idMenuEraseFlash);
  EXPECT_EQ(kNoPort, status());
  EXPECT_FALSE(frame->jobRunning());
}

TEST_F(NoAdapterTest, ShowWithNoPortOpenSaysWhy) {
  ASSERT_TRUE(menuEnabled(idMenuShowFlash));
  frame->setStatusLine("Status   : ");
  menu(idMenuShowFlash);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_EQ(kNoPort, status());
  const std::vector<std::string> messages = logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("Show: no port open: Cound not open port: No such file or directory", messages.back());
}

}  // namespace
