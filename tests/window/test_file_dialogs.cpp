// SPDX-License-Identifier: GPL-3.0-or-later
// Where the file dialogs start and what the dump dialog offers: the user's
// files are beside the file last loaded, or under the home folder, never in
// the program's working folder (its own hidden one when started from the
// menu). A dump under a HEX name is Intel HEX, under any other the image.
#include <sys/stat.h>
#include <wx/filedlg.h>
#include <wx/utils.h>

#include <cstdlib>

#include "ImageFile.h"
#include "WindowTest.h"

namespace {

// HOME pointed at a folder of the test's own, and put back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) previous = old, hadHome = true;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (hadHome)
      setenv("HOME", previous.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::string previous;
  bool hadHome = false;
};

class FileDialogTest : public SimFrameTest {
 protected:
  void SetUp() override {
    SimFrameTest::SetUp();
    home = work->file("home");
    mkdir(home.c_str(), 0700);
    scopedHome = std::make_unique<ScopedHome>(home);
    files = work->file("projects");
    mkdir(files.c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(detect());
  }
  void TearDown() override {
    SimFrameTest::TearDown();
    scopedHome.reset();
  }

  // The folder the next dialog of `command` starts in (answered with cancel).
  std::string startFolder(long command) {
    answerFileDialogs("");
    dialogRequests.clear();
    menu(command);
    EXPECT_EQ(1u, dialogRequests.size());
    return dialogRequests.empty() ? std::string() : utf8(dialogRequests.back().defaultDir);
  }

  void load(const std::string& path) {
    writeBytes(path, {1, 2, 3, 4});
    answerFileDialogs(path);
    menu(idMenuLoadFile);
    ASSERT_EQ(path, utf8(frame->loadedFileName));
  }

  std::string home;
  std::string files;
  std::unique_ptr<ScopedHome> scopedHome;
};

TEST_F(FileDialogTest, NothingLoadedBothDialogsStartInTheHomeFolderNotTheWorkingFolder) {
  for (long command : {idMenuLoadFile, idMenuDumpFlash}) {
    const std::string folder = startFolder(command);
    EXPECT_EQ(home, folder);
    EXPECT_NE(work->path(), folder);
  }
}

TEST_F(FileDialogTest, AfterALoadBothDialogsStartInTheLoadedFilesFolder) {
  ASSERT_NO_FATAL_FAILURE(load(files + "/blink.bin"));
  EXPECT_EQ(files, startFolder(idMenuLoadFile));
  EXPECT_EQ(files, startFolder(idMenuDumpFlash));
}

TEST_F(FileDialogTest, LoadedFilesFolderGoneMeansTheHomeFolder) {
  const std::string gone = files + "/gone";
  mkdir(gone.c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(load(gone + "/blink.bin"));
  ASSERT_EQ(0, std::system(("rm -rf '" + gone + "'").c_str()));
  EXPECT_EQ(home, startFolder(idMenuLoadFile));
  EXPECT_EQ(home, startFolder(idMenuDumpFlash));
}

TEST_F(FileDialogTest, DumpDialogOffersBinHexAndAllFiles) {
  answerFileDialogs("");
  menu(idMenuDumpFlash);
  ASSERT_EQ(1u, dialogRequests.size());
  EXPECT_EQ("Binary images (*.bin)|*.bin|Intel HEX files (*.hex)|*.hex|All files (*)|*",
            utf8(dialogRequests[0].wildcard));
  EXPECT_EQ(wxFD_SAVE | wxFD_OVERWRITE_PROMPT, dialogRequests[0].style);
}

TEST_F(FileDialogTest, DumpUnderAHexNameIsIntelHexUnderAnyOtherTheImage) {
  std::vector<uint8_t> flash(64);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 5 + 1);
  sim->setFlash(flash);
  for (const char* name : {"out.hex", "out.bin", "out"}) {
    SCOPED_TRACE(name);
    const std::string path = files + "/" + name;
    answerFileDialogs(path);
    menu(idMenuDumpFlash);
    ASSERT_TRUE(waitJobEnd());
    ASSERT_EQ("OK", status());
    const std::string written = readFile(path);
    const LoadedImage back = loadImage(wxString::FromUTF8(path));
    ASSERT_TRUE(back) << utf8(back.error);
    ASSERT_GE(back.bytes.size(), flash.size());
    EXPECT_EQ(std::vector<unsigned char>(flash.begin(), flash.end()),
              std::vector<unsigned char>(back.bytes.begin(), back.bytes.begin() + 64));
    const bool hex = std::string(name) == "out.hex";
    EXPECT_EQ(hex, back.wasHex);
    if (hex) {
      EXPECT_EQ(0u, written.rfind(":10000000", 0)) << written.substr(0, 40);
      EXPECT_NE(std::string::npos, written.find(":00000001FF"));
    } else {
      EXPECT_EQ(back.bytes.size(), written.size());
    }
  }
}

TEST_F(FileDialogTest, RealDumpDialogGetsTheFolderAndTheFilters) {
  ASSERT_NO_FATAL_FAILURE(load(files + "/blink.bin"));
  frame->fileDialog = showFileDialog;
  wxString directory, wildcard;
  wxTEST_DIALOG(menu(idMenuDumpFlash), ExpectFileDialog(&directory, &wildcard));
  EXPECT_EQ(files, utf8(directory));
  EXPECT_EQ("Binary images (*.bin)|*.bin|Intel HEX files (*.hex)|*.hex|All files (*)|*",
            utf8(wildcard));
}

}  // namespace
