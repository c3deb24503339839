// SPDX-License-Identifier: GPL-3.0-or-later
// The job commands against the simulated adapter: load, write, verify, dump,
// show, stop, and what the window allows while a job runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <chrono>
#include <csignal>
#include <ostream>

#include "ImageName.h"
#include "ReplyParser.h"
#include "TestHex.h"
#include "WindowTest.h"

namespace {

using zelmsim::ChipKind;

// An image whose bytes differ from their neighbours and from 0xFF.
std::vector<unsigned char> image(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return bytes;
}

std::vector<unsigned char> flashPrefix(const zelmsim::AdapterSim& sim, std::size_t n) {
  const std::vector<uint8_t> flash = sim.flash();
  return std::vector<unsigned char>(flash.begin(), flash.begin() + static_cast<long>(n));
}

class JobTest : public SimFrameTest {
 protected:
  void SetUp() override {
    SimFrameTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(detect());
  }

  // Loads a binary image through the file dialog: no conversion job.
  void loadImage(const std::vector<unsigned char>& bytes) {
    writeBytes(work->file("image.bin"), bytes);
    answerFileDialogs(work->file("image.bin"));
    menu(idMenuLoadFile);
    ASSERT_FALSE(frame->jobRunning());
    ASSERT_EQ(work->file("image.bin"), utf8(frame->loadedFileName));
  }

  std::string report() const { return utf8(frame->textWindow->GetValue()); }

  // Every command that talks to the adapter, and whether it is enabled.
  std::vector<bool> adapterCommands() const {
    std::vector<bool> on = {frame->buttonDetect->IsEnabled(), frame->buttonPortDetect->IsEnabled(),
                            frame->comboBoxPort->IsEnabled()};
    for (long id :
         {idMenuLoadFile, idMenuVerifyFlash, idMenuWriteFlash, idMenuDumpFlash, idMenuShowFlash,
          idMenuEraseFlash, idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
      on.push_back(menuEnabled(id));
    return on;
  }
};

TEST_F(JobTest, LoadingABinFileStartsNoJobAndCancelChangesNothing) {
  answerFileDialogs("");
  menu(idMenuLoadFile);
  EXPECT_TRUE(frame->loadedFileName.empty());
  ASSERT_EQ(1u, dialogRequests.size());
  EXPECT_EQ("filename to load", utf8(dialogRequests[0].message));
  // Nothing loaded yet: the home folder.
  EXPECT_EQ(utf8(wxGetHomeDir()), utf8(dialogRequests[0].defaultDir));
  EXPECT_EQ(
      "HEX and BIN files (*.hex;*.ihx;*.ihex;*.HEX;*.bin)|*.hex;*.ihx;*.ihex;*.HEX;*.bin|"
      "ALL files (*.*)|*",
      utf8(dialogRequests[0].wildcard));
  EXPECT_EQ(wxFD_OPEN | wxFD_MULTIPLE, dialogRequests[0].style);

  ASSERT_NO_FATAL_FAILURE(loadImage(image(20)));
  EXPECT_EQ("Loaded file   : " + work->file("image.bin"),
            utf8(frame->loadedFileNameText->GetLabel()));
  EXPECT_TRUE(menuEnabled(idMenuVerifyFlash));
  EXPECT_TRUE(menuEnabled(idMenuWriteFlash));
  EXPECT_EQ("Status   : Loaded image.bin", status());
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
}

// HEX is known by its content, whatever the file is called; its image is the
// file beside it that the load job writes, and an older one of that name is
// replaced, never programmed.
struct HexNameCase {
  const char* label;
  const char* name;
  const char* image;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const HexNameCase& c, std::ostream* os) { *os << c.label; }
};

class HexLoadTest : public JobTest, public testing::WithParamInterface<HexNameCase> {};

TEST_P(HexLoadTest, HexIsConvertedBesideItAndThatImageIsWrittenAndVerified) {
  const std::vector<unsigned char> bytes = image(100);
  const std::string hex = work->file(GetParam().name);
  writeFile(hex, hexOf(bytes));
  const std::string bin = work->file(GetParam().image);
  writeBytes(bin, std::vector<unsigned char>(300, 0x5A));

  answerFileDialogs(hex);
  menu(idMenuLoadFile);
  EXPECT_TRUE(frame->jobRunning());
  EXPECT_FALSE(menuEnabled(idMenuWriteFlash));
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, readBytes(bin));
  EXPECT_EQ(bin, utf8(frame->imageFileName));
  EXPECT_EQ("Loaded file   : " + hex, utf8(frame->loadedFileNameText->GetLabel()));
  EXPECT_TRUE(menuEnabled(idMenuWriteFlash));
  EXPECT_TRUE(menuEnabled(idMenuShowLoadedFile));
  EXPECT_FALSE(frame->buttonStopJob->IsShown());

  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(*sim, bytes.size()));
  // Nothing of the old image beyond the new one.
  EXPECT_EQ(0xFF, sim->flash()[bytes.size()]);
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("Verify OK", status());

  const std::vector<std::string> messages = logMessages();
  const auto path = std::find(messages.begin(), messages.end(), "FilePath " + hex);
  ASSERT_NE(messages.end(), path);
  EXPECT_NE(messages.end(), std::find(path, messages.end(), "Started"));
  EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), "binFileName: " + bin));
}

INSTANTIATE_TEST_SUITE_P(Names, HexLoadTest,
                         testing::Values(HexNameCase{"hex", "blink.hex", "blink.bin"},
                                         HexNameCase{"ihx", "tiny.ihx", "tiny.bin"},
                                         HexNameCase{"ihex", "tiny.ihex", "tiny.bin"},
                                         HexNameCase{"upperHEX", "TINY.HEX", "TINY.bin"},
                                         HexNameCase{"txt", "firmware.txt", "firmware.bin"},
                                         HexNameCase{"noExtension", "firmware", "firmware.bin"}),
                         [](const testing::TestParamInfo<HexNameCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(JobTest, IhxBesideAnOlderBinProgramsTheNewImage) {
  const std::vector<unsigned char> fresh = image(64);
  writeFile(work->file("tiny.ihx"), hexOf(fresh));
  writeBytes(work->file("tiny.bin"), std::vector<unsigned char>(64, 0x11));
  answerFileDialogs(work->file("tiny.ihx"));
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd());
  ASSERT_EQ("OK", status());
  EXPECT_EQ(fresh, readBytes(work->file("tiny.bin")));
  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(fresh, flashPrefix(*sim, fresh.size()));
}

TEST_F(JobTest, BinaryImageIsTheFileItselfNotTheBinBesideIt) {
  const std::vector<unsigned char> bytes = image(50);
  writeBytes(work->file("image.dat"), bytes);
  writeBytes(work->file("image.bin"), std::vector<unsigned char>(50, 0x22));
  answerFileDialogs(work->file("image.dat"));
  menu(idMenuLoadFile);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_EQ("Status   : Loaded image.dat", status());
  EXPECT_EQ(work->file("image.dat"), utf8(frame->imageFileName));

  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(*sim, bytes.size()));
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("Verify OK", status());
}

TEST_F(JobTest, SizeCheckIsOnTheLoadedImageNotOnTheBinBesideIt) {
  // Larger than the AT89S52's 8192 bytes; the small image.bin beside it would fit.
  writeBytes(work->file("image.dat"), image(9000));
  writeBytes(work->file("image.bin"), image(10));
  answerFileDialogs(work->file("image.dat"));
  menu(idMenuLoadFile);
  sim->clearRecording();
  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("Image too large: 9000 bytes, the chip holds 8192", status());
  const std::vector<std::string> commands = sim->commands();
  EXPECT_EQ(commands.end(), std::find(commands.begin(), commands.end(), "e"));
}

TEST_F(JobTest, LoadedFileLabelKeepsItsTextAndGivesTheWholePathAsTooltip) {
  ASSERT_NO_FATAL_FAILURE(loadImage(image(10)));
  EXPECT_EQ("Loaded file   : " + work->file("image.bin"),
            utf8(frame->loadedFileNameText->GetLabel()));
  EXPECT_EQ(wxPoint(10, 180), frame->loadedFileNameText->GetPosition());
  // The path is the tooltip's first line; the image's checksums follow it.
  EXPECT_EQ(work->file("image.bin"),
            utf8(frame->loadedFileNameText->GetToolTipText().BeforeFirst('\n')));
}

// Every way a load can fail: the window says so, keeps every file as it was,
// and refuses Write and Verify with a text that names the load until a load succeeds.
struct FailedLoadCase {
  const char* label;
  const char* name;
  // Makes the file; returns what the status line must contain.
  std::string (*make)(const std::string& path);
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const FailedLoadCase& c, std::ostream* os) { *os << c.label; }
};

class FailedLoadTest : public JobTest, public testing::WithParamInterface<FailedLoadCase> {};

TEST_P(FailedLoadTest, WriteAndVerifyRefuseNamingTheFailedLoadUntilALoadSucceeds) {
  // A good image loaded first: a failed load must not leave it usable.
  ASSERT_NO_FATAL_FAILURE(loadImage(image(20)));
  const std::string path = work->file(GetParam().name);
  const std::string expected = GetParam().make(path);
  // The user's own image beside it survives the failed load.
  const std::string beside = utf8(imageNameFor(wxString::FromUTF8(path)));
  const std::vector<unsigned char> keep(33, 0x77);
  if (beside != path) writeBytes(beside, keep);

  answerFileDialogs(path);
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd(10000)) << "the load must never block";
  EXPECT_NE(std::string::npos, status().find(expected)) << status();
  EXPECT_NE("OK", status());
  EXPECT_TRUE(frame->imageFileName.empty());
  if (beside != path) {
    EXPECT_EQ(keep, readBytes(beside));
  }
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  // The log says which file failed to load, and why.
  const std::vector<std::string> logged = logMessages();
  EXPECT_NE(logged.end(), std::find_if(logged.begin(), logged.end(), [&](const std::string& m) {
              return m.rfind("Load of " + path + " failed: ", 0) == 0 &&
                     m.find(expected) != std::string::npos;
            }));

  const std::vector<uint8_t> flashBefore = sim->flash();
  sim->clearRecording();
  const struct {
    const char* name;
    long id;
  } commands[] = {{"Write", idMenuWriteFlash}, {"Verify", idMenuVerifyFlash}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    ASSERT_TRUE(menuEnabled(command.id));
    menu(command.id);
    EXPECT_FALSE(frame->jobRunning());
    const std::string refusal =
        std::string(command.name) + " refused: the load of " + path + " failed (";
    EXPECT_EQ(0u, status().rfind("Status   : " + refusal, 0)) << status();
    EXPECT_NE(std::string::npos, status().find(expected)) << status();
    const std::vector<std::string> messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(0u, messages.back().rfind(refusal, 0)) << messages.back();
  }
  EXPECT_TRUE(sim->commands().empty());
  EXPECT_EQ(flashBefore, sim->flash());

  // A load that succeeds ends the refusal.
  const std::vector<unsigned char> good = image(24);
  ASSERT_NO_FATAL_FAILURE(loadImage(good));
  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(good, flashPrefix(*sim, good.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedLoadTest,
    testing::Values(FailedLoadCase{"badChecksum", "keep.hex",
                                   [](const std::string& path) {
                                     writeFile(path, ":0300000002003BC1\n:00000001FF\n");
                                     return std::string("HEX error in keep.hex line 1");
                                   }},
                    FailedLoadCase{"hexNamedLikeItsImage", "same.bin",
                                   [](const std::string& path) {
                                     writeFile(path, ":0300000002003BC0\n:00000001FF\n");
                                     return std::string("same.bin");
                                   }},
                    FailedLoadCase{"fifo", "x.hex",
                                   [](const std::string& path) {
                                     EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
                                     return std::string("FIFO");
                                   }},
                    FailedLoadCase{"directory", "dir.ihx",
                                   [](const std::string& path) {
                                     EXPECT_EQ(0, mkdir(path.c_str(), 0700));
                                     return std::string("directory");
                                   }},
                    FailedLoadCase{
                        "gone", "gone.hex",
                        [](const std::string& path) { return "File not found: " + path; }},
                    FailedLoadCase{"binaryTooLarge", "huge.dat",
                                   [](const std::string& path) {
                                     writeBytes(path, std::vector<unsigned char>(70000, 0x01));
                                     return std::string("Image too large");
                                   }}),
    [](const testing::TestParamInfo<FailedLoadCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(JobTest, BinaryLoadAfterAFailureNamesTheFileLoaded) {
  writeFile(work->file("bad.hex"), ":0300000002003BC1\n:00000001FF\n");
  answerFileDialogs(work->file("bad.hex"));
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd());
  ASSERT_NE(std::string::npos, status().find("HEX error")) << status();
  ASSERT_NO_FATAL_FAILURE(loadImage(image(10)));
  EXPECT_EQ("Status   : Loaded image.bin", status());
}

TEST_F(JobTest, WriteEchoesTheBytesProgramsTheChipAndVerifies) {
  const std::vector<unsigned char> bytes = image(64);
  ASSERT_NO_FATAL_FAILURE(loadImage(bytes));

  menu(idMenuWriteFlash);
  EXPECT_TRUE(frame->textWindow->IsShown());
  EXPECT_TRUE(frame->buttonCloseWindow->IsShown());
  EXPECT_TRUE(frame->buttonStopJob->IsShown());
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(*sim, bytes.size()));
  // The echo: the image's bytes in rows, as the engine sends them.
  EXPECT_NE(std::string::npos, report().find("03 0A 11 18 1F 26 2D 34 3B 42"));
  EXPECT_TRUE(frame->textWindow->IsShown());

  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("Verify OK", status());
  const std::vector<std::string> messages = logMessages();
  EXPECT_NE(messages.end(),
            std::find(messages.begin(), messages.end(), "binFileName: " + work->file("image.bin")));
}

TEST_F(JobTest, VerifyOfADifferentChipIsNotOk) {
  const std::vector<unsigned char> bytes = image(30);
  ASSERT_NO_FATAL_FAILURE(loadImage(bytes));
  std::vector<uint8_t> other(bytes.begin(), bytes.end());
  other[17] ^= 0x40;
  sim->setFlash(other);
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_NE("Verify OK", status());
  EXPECT_NE("OK", status());
  EXPECT_FALSE(status().empty());
}

TEST_F(JobTest, DumpWritesTheFlashIntoTheFileChosen) {
  const std::vector<unsigned char> bytes = image(40);
  sim->setFlash(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  answerFileDialogs(work->file("out.bin"));
  menu(idMenuDumpFlash);
  ASSERT_EQ(1u, dialogRequests.size());
  EXPECT_EQ("Filename dumpfile", utf8(dialogRequests[0].message));
  EXPECT_EQ(utf8(wxGetHomeDir()), utf8(dialogRequests[0].defaultDir));
  EXPECT_EQ("Binary images (*.bin)|*.bin|Intel HEX files (*.hex)|*.hex|All files (*)|*",
            utf8(dialogRequests[0].wildcard));
  EXPECT_EQ(wxFD_SAVE | wxFD_OVERWRITE_PROMPT, dialogRequests[0].style);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  const std::vector<unsigned char> dumped = readBytes(work->file("out.bin"));
  ASSERT_GE(dumped.size(), bytes.size());
  EXPECT_EQ(bytes, std::vector<unsigned char>(dumped.begin(), dumped.begin() + 40));

  const std::vector<std::string> messages = logMessages();
  const auto name = std::find(messages.begin(), messages.end(), "FileName out.bin");
  ASSERT_NE(messages.end(), name);
  ASSERT_NE(messages.end(), name + 1);
  EXPECT_EQ("FilePath " + work->file("out.bin"), *(name + 1));
}

TEST_F(JobTest, CancelledDumpDialogStartsNothingButKeepsTheReportArea) {
  answerFileDialogs("");
  menu(idMenuDumpFlash);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_TRUE(frame->textWindow->IsShown());
  EXPECT_EQ("Status   : Chip detected", status());
}

TEST_F(JobTest, ShowListsTheFlashAndReplacesTempDump) {
  writeFile(work->file("tempDump"), std::string(9000, 'x'));
  sim->setFlash({0x3A, 0xFF, 0x00, 0x12});
  menu(idMenuShowFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_TRUE(frame->textWindow->IsShown());
  EXPECT_NE(std::string::npos, report().find("3A FF 00 12"));
  const std::vector<unsigned char> dumped = readBytes(work->file("tempDump"));
  ASSERT_GE(dumped.size(), 4u);
  EXPECT_EQ(0x3A, dumped[0]);
  EXPECT_EQ(0x12, dumped[3]);
  EXPECT_NE(std::string(9000, 'x'), readFile(work->file("tempDump")));
}

TEST_F(JobTest, StopPressedWhileIdleDoesNothingAndTheNextWriteProgramsTheChip) {
  const std::vector<unsigned char> bytes = image(40);
  ASSERT_NO_FATAL_FAILURE(loadImage(bytes));
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  EXPECT_FALSE(frame->buttonStopJob->IsEnabled());
  // Sent straight to the handler, as a click that reached it anyway.
  click(frame->buttonStopJob);
  EXPECT_TRUE(frameProgrammer.stopToken()->enabled());

  menu(idMenuWriteFlash);
  EXPECT_TRUE(frame->buttonStopJob->IsShown());
  EXPECT_TRUE(frame->buttonStopJob->IsEnabled());
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(*sim, bytes.size()));
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  EXPECT_FALSE(frame->buttonStopJob->IsEnabled());
}

TEST_F(JobTest, StopButtonIsGoneAfterEveryKindOfJob) {
  ASSERT_NO_FATAL_FAILURE(loadImage(image(16)));
  answerFileDialogs(work->file("out.bin"));
  for (long id : {idMenuWriteFlash, idMenuVerifyFlash, idMenuDumpFlash, idMenuShowFlash}) {
    SCOPED_TRACE(id);
    menu(id);
    ASSERT_TRUE(waitJobEnd());
    EXPECT_FALSE(frame->buttonStopJob->IsShown());
    EXPECT_FALSE(frame->buttonStopJob->IsEnabled());
  }
}

// A dump target that is not a regular file is refused before anything is sent.
struct DumpTargetCase {
  const char* label;
  long menuId;
  const char* name;
  bool fifo;
  const char* kind;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const DumpTargetCase& c, std::ostream* os) { *os << c.label; }
};

class DumpTargetTest : public JobTest, public testing::WithParamInterface<DumpTargetCase> {};

TEST_P(DumpTargetTest, IsRefusedWithWhatItIs) {
  const std::string path =
      GetParam().menuId == idMenuShowFlash ? std::string("tempDump") : work->file(GetParam().name);
  if (GetParam().fifo)
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  else
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  answerFileDialogs(path);
  sim->clearRecording();
  menu(GetParam().menuId);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_EQ(0u, status().rfind("Status   : Dump refused: ", 0)) << status();
  EXPECT_NE(std::string::npos, status().find(GetParam().kind)) << status();
  EXPECT_NE(std::string::npos, status().find(path)) << status();
  EXPECT_TRUE(sim->commands().empty());
  const std::vector<std::string> messages = logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(0u, messages.back().rfind("Dump refused: ", 0)) << messages.back();
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DumpTargetTest,
    testing::Values(DumpTargetCase{"dumpToFifo", idMenuDumpFlash, "out.bin", true, "a FIFO"},
                    DumpTargetCase{"dumpToDirectory", idMenuDumpFlash, "outdir", false,
                                   "a directory"},
                    DumpTargetCase{"showIntoFifo", idMenuShowFlash, nullptr, true, "a FIFO"}),
    [](const testing::TestParamInfo<DumpTargetCase>& info) {
      return std::string(info.param.label);
    });

// An adapter that answers garbage ends every job with a failure, never "OK".
struct GarbageCase {
  const char* label;
  long menuId;
  int cleanCommands;
  // Test names say what the case is; GoogleTest would print its bytes.
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.label; }
};

class GarbageAdapterTest : public JobTest, public testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageAdapterTest, JobEndsInAFailureNotOk) {
  const std::vector<unsigned char> bytes = image(30);
  ASSERT_NO_FATAL_FAILURE(loadImage(bytes));
  sim->setFlash(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  answerFileDialogs(work->file("out.bin"));
  sim->garbageAfter(GetParam().cleanCommands, 7);
  menu(GetParam().menuId);
  ASSERT_TRUE(waitJobEnd());
  const std::string shown = status();
  EXPECT_NE("OK", shown);
  EXPECT_NE("Verify OK", shown);
  EXPECT_FALSE(shown.empty());
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
}

INSTANTIATE_TEST_SUITE_P(Jobs, GarbageAdapterTest,
                         testing::Values(GarbageCase{"writeFromTheStart", idMenuWriteFlash, 0},
                                         GarbageCase{"writeMidImage", idMenuWriteFlash, 12},
                                         GarbageCase{"verifyFromTheStart", idMenuVerifyFlash, 0},
                                         GarbageCase{"verifyMidImage", idMenuVerifyFlash, 10},
                                         GarbageCase{"dumpFromTheStart", idMenuDumpFlash, 0},
                                         GarbageCase{"dumpMidFlash", idMenuDumpFlash, 10},
                                         GarbageCase{"showMidFlash", idMenuShowFlash, 10}),
                         [](const testing::TestParamInfo<GarbageCase>& info) {
                           return std::string(info.param.label);
                         });

// "ERR" and a carriage return to every command: what such an adapter gives.
void answerErrToEverything(zelmsim::AdapterSim& sim, int repliesEach) {
  for (char letter : std::string("pewrdgbc"))
    for (int i = 0; i < repliesEach; ++i) sim.queueReply(letter, "ERR\r");
}

TEST_F(JobTest, AdapterAnsweringErrFailsDetectionAndEveryJob) {
  ASSERT_NO_FATAL_FAILURE(loadImage(image(20)));
  answerFileDialogs(work->file("out.bin"));
  answerErrToEverything(*sim, 200);
  for (long id : {idMenuWriteFlash, idMenuVerifyFlash, idMenuDumpFlash}) {
    SCOPED_TRACE(id);
    menu(id);
    ASSERT_TRUE(waitJobEnd());
    EXPECT_NE("OK", status());
    EXPECT_NE("Verify OK", status());
  }
  click(frame->buttonDetect);
  EXPECT_EQ(0u, status().rfind("Status   : Chip NOT detected", 0)) << status();
  EXPECT_FALSE(menuEnabled(idMenuWriteFlash));
  EXPECT_FALSE(menuEnabled(idMenuEraseFlash));
}

// An adapter that ends each reply with CR LF works from the window end to end.
class CrLfAdapterTest : public SimFrameTest {};

TEST_F(CrLfAdapterTest, DetectWriteVerifyAndDumpWork) {
  sim = std::make_unique<zelmsim::AdapterSim>(ChipKind::AT89S52);
  sim->setTerminator(zelmsim::Terminator::CRLF);
  ASSERT_TRUE(sim->start());
  enterPort(sim->portName());
  click(frame->buttonDetect);
  ASSERT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Chipname     : 89S52", utf8(frame->chipNameText->GetLabel()));
  EXPECT_TRUE(menuEnabled(idMenuEraseFlash));

  const std::vector<unsigned char> bytes = image(80);
  writeFile(work->file("crlf.ihx"), hexOf(bytes));
  answerFileDialogs(work->file("crlf.ihx"));
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd());
  ASSERT_EQ("OK", status());

  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(*sim, bytes.size()));
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("Verify OK", status());

  answerFileDialogs(work->file("dump.bin"));
  menu(idMenuDumpFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  const std::vector<unsigned char> dumped = readBytes(work->file("dump.bin"));
  ASSERT_GE(dumped.size(), bytes.size());
  EXPECT_EQ(bytes, std::vector<unsigned char>(dumped.begin(), dumped.begin() + 80));
}

// A paced adapter answers at 9600 baud: a write of a few thousand bytes takes seconds.
class SlowJobTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    sim->setPaced(true);
    ASSERT_NO_FATAL_FAILURE(loadImage(image(3000)));
  }
  // Starts the write and waits until its echo shows.
  void startWrite() {
    menu(idMenuWriteFlash);
    ASSERT_TRUE(frame->jobRunning());
    ASSERT_TRUE(pumpUntil([&] { return report().size() > 60; }, 20000)) << status();
  }
};

TEST_F(SlowJobTest, StopEndsTheWriteAsCanceled) {
  ASSERT_NO_FATAL_FAILURE(startWrite());
  EXPECT_TRUE(frame->buttonStopJob->IsShown());
  EXPECT_TRUE(frame->buttonStopJob->IsEnabled());
  click(frame->buttonStopJob);
  ASSERT_TRUE(waitJobEnd(10000));
  EXPECT_EQ("Canceled", status());
  const std::string shown = report();
  ASSERT_GE(shown.size(), 10u);
  EXPECT_EQ("\n\nCanceled", shown.substr(shown.size() - 10));
  EXPECT_NE(image(3000), flashPrefix(*sim, 3000));
  EXPECT_FALSE(frame->buttonStopJob->IsShown());
  // The engine raised the flag again: the next job runs.
  EXPECT_TRUE(frameProgrammer.stopToken()->enabled());
}

TEST_F(SlowJobTest, CommandsThatTalkToTheAdapterWaitForTheJob) {
  const std::vector<bool> before = adapterCommands();
  ASSERT_NO_FATAL_FAILURE(startWrite());
  for (bool on : adapterCommands()) EXPECT_FALSE(on);
  EXPECT_TRUE(menuEnabled(idMenuShowLogFile));
  EXPECT_TRUE(menuEnabled(idMenuAbout));

  // Even sent directly, a command does not reach the adapter during the job.
  sim->clearRecording();
  menu(idMenuEraseFlash);
  click(frame->buttonDetect);
  const std::vector<std::string> commands = sim->commands();
  EXPECT_EQ(commands.end(), std::find(commands.begin(), commands.end(), "e"));

  click(frame->buttonStopJob);
  ASSERT_TRUE(waitJobEnd(10000));
  EXPECT_EQ(before, adapterCommands());
  // The job's report stays in view.
  EXPECT_TRUE(frame->textWindow->IsShown());
  EXPECT_FALSE(report().empty());
}

TEST_F(SlowJobTest, ClosingTheWindowDuringAJobStopsItAndWaits) {
  ASSERT_NO_FATAL_FAILURE(startWrite());
  const auto start = std::chrono::steady_clock::now();
  closeFrame();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kEraseReplyTimeoutMs + 3000));
  // The job is over: the adapter hears nothing more.
  const std::size_t heard = sim->commands().size();
  pumpFor(300);
  EXPECT_EQ(heard, sim->commands().size());
  EXPECT_TRUE(frameProgrammer.stopToken()->enabled());
}

// A signal closes the window as its close box does: the job stops after the
// exchange under way and the adapter gets its closing "w" and "r".
class SignalCloseTest : public SlowJobTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalCloseTest, StopsTheJobAndSendsTheClosingCommands) {
  ASSERT_NO_FATAL_FAILURE(startWrite());
  ZelmFrame* closing = frame;
  ASSERT_EQ(0, raise(GetParam()));
  // Gone from the top-level windows once destroyed (after its job ended).
  const bool closed = pumpUntil([&] { return !wxTopLevelWindows.Find(closing); }, 20000);
  if (closed) frame = nullptr;
  ASSERT_TRUE(closed) << "the window did not close";
  pumpFor(50);
  const std::vector<std::string> commands = sim->commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ("w", commands[commands.size() - 2]);
  EXPECT_EQ("r", commands.back());
  EXPECT_NE(image(3000), flashPrefix(*sim, 3000)) << "stopped before the end";
  EXPECT_TRUE(frameProgrammer.stopToken()->enabled());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCloseTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

}  // namespace
