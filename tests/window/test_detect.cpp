// SPDX-License-Identifier: GPL-3.0-or-later
// Port opening and chip detection against the simulated adapter, and the
// GUI-thread commands (erase, lock modes).
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/uiaction.h>

#include <chrono>
#include <functional>
#include <ostream>

#include "WindowTest.h"

namespace {

using zelmsim::ChipKind;

struct ChipCase {
  const char* name;
  ChipKind kind;
  const char* chipLine;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }
};

class DetectChipTest : public SimFrameTest, public testing::WithParamInterface<ChipCase> {};

TEST_P(DetectChipTest, ReadOutShowsTheChipAndEnablesItsCommands) {
  ASSERT_NO_FATAL_FAILURE(attach(GetParam().kind));
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());
  click(frame->buttonDetect);

  EXPECT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Manufacture : Atmel", utf8(frame->manufactureText->GetLabel()));
  EXPECT_EQ(GetParam().chipLine, utf8(frame->chipNameText->GetLabel()));
  EXPECT_EQ("Lockmode     : Mode 1, no lock protection", utf8(frame->lockBitsText->GetLabel()));
  for (long id :
       {idMenuEraseFlash, idMenuDumpFlash, idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
    EXPECT_TRUE(menuEnabled(id)) << id;
  // No file loaded yet.
  EXPECT_FALSE(menuEnabled(idMenuWriteFlash));
  EXPECT_FALSE(menuEnabled(idMenuVerifyFlash));

  const std::vector<std::string> messages = logMessages();
  const auto has = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  EXPECT_TRUE(has("Manufacture : Atmel"));
  EXPECT_TRUE(has("Chipname     : " + std::string(GetParam().chipLine).substr(15)));
  EXPECT_TRUE(has("Lockmode     : Mode 1, no lock protection"));
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DetectChipTest,
    testing::Values(ChipCase{"AT89S51", ChipKind::AT89S51, "Chipname     : 89S51"},
                    ChipCase{"AT89S52", ChipKind::AT89S52, "Chipname     : 89S52"},
                    ChipCase{"AT89S8253", ChipKind::AT89S8253, "Chipname     : 89S8253"}),
    [](const testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

class DetectTest : public SimFrameTest {};

// Only a chip the program knows gets the chip commands; anything else is
// reported with the two signature bytes it answered.
struct UnknownChipCase {
  const char* label;
  ChipKind kind;
  // Signature replies queued for the two signature reads; none: the chip's own.
  const char* maker;
  const char* name;
  const char* status;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const UnknownChipCase& c, std::ostream* os) { *os << c.label; }
};

class UnknownChipTest : public SimFrameTest, public testing::WithParamInterface<UnknownChipCase> {};

TEST_P(UnknownChipTest, IsNotDetectedAndLeavesTheChipCommandsOff) {
  ASSERT_NO_FATAL_FAILURE(attach(GetParam().kind));
  if (GetParam().maker) {
    sim->queueReply('c', GetParam().maker);
    sim->queueReply('c', GetParam().name);
  }
  click(frame->buttonDetect);
  const std::string found =
      wxString::Format("signature 0x%02X 0x%02X", currentChip->manufactureCode,
                       currentChip->chipNameCode)
          .utf8_str()
          .data();
  EXPECT_EQ(0u, status().rfind("Status   : Chip NOT detected (" + found, 0)) << status();
  if (GetParam().status) {
    EXPECT_EQ(GetParam().status, status());
  }
  EXPECT_EQ(0u, currentChip->flashSize());
  for (long id : {idMenuEraseFlash, idMenuWriteFlash, idMenuVerifyFlash, idMenuDumpFlash,
                  idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
    EXPECT_FALSE(menuEnabled(id)) << id;
  EXPECT_TRUE(menuEnabled(idMenuShowFlash));
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Chips, UnknownChipTest,
    testing::Values(UnknownChipCase{"noChip", ChipKind::None, nullptr, nullptr, nullptr},
                    UnknownChipCase{"atmelOfAnotherKind", ChipKind::AT89S52, "30\r", "153\r",
                                    "Status   : Chip NOT detected (signature 0x1E 0x99: Atmel, "
                                    "but not an 89S51, 89S52 or 89S8253)"},
                    UnknownChipCase{"unknownMaker", ChipKind::AT89S52, "255\r", "255\r",
                                    "Status   : Chip NOT detected (signature 0xFF 0xFF)"}),
    [](const testing::TestParamInfo<UnknownChipCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(DetectTest, NoChipBehindTheAdapterShowsUnknownInTheReadOut) {
  ASSERT_NO_FATAL_FAILURE(attach(ChipKind::None));
  click(frame->buttonDetect);
  EXPECT_EQ(0u, status().rfind("Status   : Chip NOT detected", 0)) << status();
  EXPECT_EQ("Manufacture : Unknown", utf8(frame->manufactureText->GetLabel()));
  EXPECT_EQ("Chipname     : Unknown", utf8(frame->chipNameText->GetLabel()));
}

TEST_F(DetectTest, AChipReplacedByAnUnknownOneTakesTheCommandsAway) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  ASSERT_TRUE(menuEnabled(idMenuEraseFlash));
  sim->queueReply('c', "30\r");
  sim->queueReply('c', "7\r");
  click(frame->buttonDetect);
  EXPECT_EQ(0u, status().rfind("Status   : Chip NOT detected (signature 0x1E 0x07", 0)) << status();
  EXPECT_FALSE(menuEnabled(idMenuEraseFlash));
  EXPECT_FALSE(menuEnabled(idMenuDumpFlash));
}

TEST_F(DetectTest, MutedAdapterEndsInAFewSecondsWithAFailureNotAReadOut) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  sim->muteAfter(0);

  const auto start = std::chrono::steady_clock::now();
  click(frame->buttonDetect);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string shown = status();
  EXPECT_EQ(0u, shown.rfind("Status   : ", 0)) << shown;
  EXPECT_GT(shown.size(), std::string("Status   : ").size()) << shown;
  EXPECT_EQ(0u, shown.rfind("Status   : Chip NOT detected: ", 0)) << shown;
  EXPECT_GT(shown.size(), std::string("Status   : Chip NOT detected: ").size()) << shown;
  // The previous chip's read-out and commands are gone.
  EXPECT_EQ("Manufacture : ", utf8(frame->manufactureText->GetLabel()));
  EXPECT_EQ(0, currentChip->chipNameCode);
  EXPECT_FALSE(menuEnabled(idMenuEraseFlash));
}

TEST_F(DetectTest, WindowDescriptorFollowsTheEngineAndNoneLeaks) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  const int open = openDescriptorCount();
  for (int i = 0; i < 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(detect());
    EXPECT_EQ(frameProgrammer.getSerialDescripter(), fd);
  }
  EXPECT_EQ(open, openDescriptorCount());
  enterPort(sim->portName());
  EXPECT_EQ(open, openDescriptorCount());
}

TEST_F(DetectTest, TypedPortIsOpenedBeforeDetectingWithoutEnter) {
  ASSERT_NO_FATAL_FAILURE(attach());
  zelmsim::AdapterSim other(ChipKind::AT89S8253);
  ASSERT_TRUE(other.start());
  frame->comboBoxPort->SetValue(other.portName());
  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Chipname     : 89S8253", utf8(frame->chipNameText->GetLabel()));
  EXPECT_EQ("/dev/" + other.portName(), utf8(frameProgrammer.getComDevice()));
}

// A fixture's own name for its adapter, outside /dev, is opened as typed.
TEST_F(DetectTest, AnAbsolutePathOutsideDevIsOpenedAsTyped) {
  ASSERT_NO_FATAL_FAILURE(attach());
  zelmsim::AdapterSim other(ChipKind::AT89S8253);
  ASSERT_TRUE(other.start());
  const std::string link = work->file("usb-a");
  ASSERT_EQ(0, symlink(other.slavePath().c_str(), link.c_str()));
  frame->comboBoxPort->SetValue(wxString::FromUTF8(link));
  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Chipname     : 89S8253", utf8(frame->chipNameText->GetLabel()));
  EXPECT_EQ(link, utf8(frameProgrammer.getComDevice()));
}

TEST_F(DetectTest, ChoosingAnEntryLogsTheChangeAndOpensIt) {
  sim = std::make_unique<zelmsim::AdapterSim>(ChipKind::AT89S52);
  ASSERT_TRUE(sim->start());
  frame->comboBoxPort->Append(wxString::FromUTF8(sim->portName()));
  frame->comboBoxPort->SetSelection(frame->comboBoxPort->GetCount() - 1);
  wxCommandEvent event(wxEVT_COMBOBOX, frame->comboBoxPort->GetId());
  event.SetEventObject(frame->comboBoxPort);
  event.SetInt(frame->comboBoxPort->GetSelection());
  event.SetString(frame->comboBoxPort->GetValue());
  frame->comboBoxPort->GetEventHandler()->ProcessEvent(event);

  EXPECT_EQ("Status   : Port " + sim->portName(), status());
  EXPECT_GT(fd, 0);
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());
  const std::vector<std::string> messages = logMessages();
  EXPECT_NE(messages.end(),
            std::find(messages.begin(), messages.end(), "Port Changed to: " + sim->portName()));
}

TEST_F(DetectTest, PortTypedOnTheKeyboardOpensOnEnter) {
  sim = std::make_unique<zelmsim::AdapterSim>(ChipKind::AT89S52);
  ASSERT_TRUE(sim->start());
  frame->Raise();
  frame->comboBoxPort->SetFocus();
  frame->comboBoxPort->SetValue("");
  pumpFor(100);

  wxUIActionSimulator keyboard;
  keyboard.Text(sim->portName().c_str());
  keyboard.Char(WXK_RETURN);
  EXPECT_TRUE(pumpUntil([&] { return status() == "Status   : Port " + sim->portName(); }, 5000))
      << status();
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());
}

TEST_F(DetectTest, DetectOnAPortThatCannotOpenTakesTheChipCommandsAway) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  frame->comboBoxPort->SetValue("ttyNothingHere");
  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Cound not open port: No such file or directory", status());
  EXPECT_EQ("Manufacture : ", utf8(frame->manufactureText->GetLabel()));
  EXPECT_FALSE(menuEnabled(idMenuEraseFlash));
  EXPECT_FALSE(menuEnabled(idMenuDumpFlash));
}

TEST_F(DetectTest, TypedFullDevicePathIsUsedAsItStands) {
  sim = std::make_unique<zelmsim::AdapterSim>(ChipKind::AT89S8253);
  ASSERT_TRUE(sim->start());
  enterPort(sim->slavePath());
  EXPECT_EQ("Status   : Port " + sim->slavePath(), status());
  EXPECT_EQ(sim->slavePath(), utf8(frameProgrammer.getComDevice()));
  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Chipname     : 89S8253", utf8(frame->chipNameText->GetLabel()));
}

// Runs `body` as the user nobody on this thread alone (the raw system call:
// glibc's seteuid would switch every thread), so that root meets a refusal too.
void asNobody(const std::function<void()>& body) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, syscall(SYS_setresuid, -1, 65534, -1));
  }
  body();
  if (root) {
    ASSERT_EQ(0, syscall(SYS_setresuid, -1, 0, -1));
  }
}

TEST_F(DetectTest, PortRefusedForPermissionSaysWhyAndHowToGetIt) {
  // A name without "/dev/" gets it in front: this one leads back to the work directory.
  const std::string device = work->file("port");
  writeFile(device, "");
  // The hint names the file's own group (that of the process that made it).
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(0, chmod(device.c_str(), 0));
  ASSERT_EQ(0, chmod(work->path().c_str(), 0777));
  ASSERT_EQ(0, chmod("log.txt", 0666));
  asNobody([&] { enterPort(".." + device); });
  const std::string shown = status();
  EXPECT_EQ(0u, shown.rfind("Status   : Cound not open port: Permission denied", 0)) << shown;
  if (getegid() == 0) {
    EXPECT_NE(std::string::npos, shown.find("It belongs to the group root")) << shown;
  } else {
    EXPECT_NE(std::string::npos, shown.find("sudo usermod -aG " + std::string(own->gr_name)))
        << shown;
    EXPECT_NE(std::string::npos, shown.find(" $USER")) << shown;
  }
  EXPECT_EQ(-1, fd);
}

struct OpenFailureCase {
  const char* label;
  const char* port;
  const char* status;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.label; }
};

class OpenFailureTest : public FrameTest, public testing::WithParamInterface<OpenFailureCase> {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
  }
};

TEST_P(OpenFailureTest, StatusLineGivesTheReason) {
  enterPort(GetParam().port);
  EXPECT_EQ(GetParam().status, status());
  EXPECT_EQ(-1, fd);
  EXPECT_FALSE(frame->buttonDetect->IsEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, OpenFailureTest,
    testing::Values(OpenFailureCase{"missing", "ttyNothingHere",
                                    "Status   : Cound not open port: No such file or directory"},
                    OpenFailureCase{"notASerialPort", "null",
                                    "Status   : Cound not open port: not a serial port"},
                    OpenFailureCase{"fullPathMissing", "/dev/ttyNothingHere",
                                    "Status   : Cound not open port: No such file or directory"}),
    [](const testing::TestParamInfo<OpenFailureCase>& info) {
      return std::string(info.param.label);
    });

// The window's own exchanges run on the GUI thread; a success shows nothing new.
class ChipCommandTest : public SimFrameTest {
 protected:
  void SetUp() override {
    SimFrameTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(detect());
  }

  struct Snapshot {
    std::vector<std::string> labels;
    std::vector<bool> flags;
    bool operator==(const Snapshot& o) const { return labels == o.labels && flags == o.flags; }
  };
  Snapshot snapshot() const {
    Snapshot s;
    for (wxStaticText* t : {frame->manufactureText, frame->chipNameText, frame->lockBitsText,
                            frame->loadedFileNameText, frame->progressText, frame->statusText})
      s.labels.push_back(utf8(t->GetLabel()));
    s.labels.push_back(utf8(frame->textWindow->GetValue()));
    s.labels.push_back(utf8(frame->comboBoxPort->GetValue()));
    for (wxWindow* w : std::initializer_list<wxWindow*>{
             frame->textWindow, frame->buttonCloseWindow, frame->buttonStopJob, frame->buttonDetect,
             frame->buttonPortDetect, frame->comboBoxPort}) {
      s.flags.push_back(w->IsShown());
      s.flags.push_back(w->IsEnabled());
    }
    for (long id : {idMenuLoadFile, idMenuShowLoadedFile, idMenuVerifyFlash, idMenuWriteFlash,
                    idMenuEraseFlash, idMenuDumpFlash, idMenuShowFlash, idMenuLockMode2,
                    idMenuLockMode3, idMenuLockMode4})
      s.flags.push_back(menuEnabled(id));
    s.flags.push_back(frame->processBar->GetValue() != 0);
    return s;
  }
};

TEST_F(ChipCommandTest, EraseClearsFlashAndLockBitsShowsTheModeReadBackAndLogsIt) {
  sim->setFlash({0x12, 0x34, 0x56});
  sim->setProgrammedLockBits(7);
  ASSERT_NO_FATAL_FAILURE(detect());
  ASSERT_EQ("Lockmode     : Mode 4", utf8(frame->lockBitsText->GetLabel()));
  Snapshot before = snapshot();
  sim->clearRecording();
  menu(idMenuEraseFlash);

  EXPECT_EQ("Lockmode     : Mode 1, no lock protection", utf8(frame->lockBitsText->GetLabel()));
  // Nothing else changes, the status line included.
  before.labels[2] = utf8(frame->lockBitsText->GetLabel());
  EXPECT_TRUE(before == snapshot());
  const std::vector<std::string> commands = sim->commands();
  EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "e"));
  EXPECT_EQ(0xFF, sim->flash()[0]);
  EXPECT_EQ(0, sim->programmedLockBits());
  const std::vector<std::string> messages = logMessages();
  EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), "Chip erased"));
  EXPECT_EQ(frameProgrammer.getSerialDescripter(), fd);
}

TEST_F(ChipCommandTest, EraseOnAMutedAdapterSaysSoInTheStatusLineAndTheLog) {
  sim->muteAfter(0);
  menu(idMenuEraseFlash);
  EXPECT_EQ(0u, status().rfind("Status   : ", 0));
  EXPECT_NE("Status   : Chip detected", status());
  const std::vector<std::string> messages = logMessages();
  EXPECT_NE(messages.end(),
            std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.rfind("Erase failed: ", 0) == 0; }));
}

struct LockCase {
  long menuId;
  unsigned char programmed;
  const char* line;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.line; }
};

class LockModeTest : public ChipCommandTest, public testing::WithParamInterface<LockCase> {};

TEST_P(LockModeTest, LockLineShowsTheModeReadBack) {
  menu(GetParam().menuId);
  EXPECT_EQ(GetParam().programmed, sim->programmedLockBits());
  EXPECT_EQ(GetParam().line, utf8(frame->lockBitsText->GetLabel()));
  const wxSize extent = frame->lockBitsText->GetTextExtent(frame->lockBitsText->GetLabel());
  EXPECT_GE(frame->lockBitsText->GetSize().x, extent.x);
  EXPECT_EQ(frameProgrammer.getSerialDescripter(), fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, LockModeTest,
                         testing::Values(LockCase{idMenuLockMode2, 1, "Lockmode     : Mode 2"},
                                         LockCase{idMenuLockMode3, 3, "Lockmode     : Mode 3"},
                                         LockCase{idMenuLockMode4, 7, "Lockmode     : Mode 4"}),
                         [](const testing::TestParamInfo<LockCase>& info) {
                           return "Mode" + std::to_string(info.index + 2);
                         });

TEST_F(ChipCommandTest, LockModeOnAMutedAdapterLeavesTheLockLineAndSaysWhy) {
  const std::string before = utf8(frame->lockBitsText->GetLabel());
  sim->muteAfter(0);
  menu(idMenuLockMode3);
  EXPECT_EQ(before, utf8(frame->lockBitsText->GetLabel()));
  EXPECT_EQ(0u, status().rfind("Status   : ", 0));
  EXPECT_NE("Status   : Chip detected", status());
}

}  // namespace
