// SPDX-License-Identifier: GPL-3.0-or-later
// The window keeps up with the user's build: a file dropped on it is loaded
// as File > Load loads it, a loaded file rewritten on disk is loaded again
// before Write and Verify, and the image's size and checksums are logged and
// shown in the loaded file's tooltip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/dnd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "TestHex.h"
#include "WindowTest.h"

namespace {

using zelmsim::ChipKind;

std::vector<unsigned char> pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>((i * 13 + seed) % 251);
  return bytes;
}

// The file's modification time moved `seconds` away from now, to the
// nanosecond: a rebuild within the same second must show too.
void setMtime(const std::string& path, long seconds, long nanoseconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {now, {now.tv_sec + seconds, nanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st));
  return st.st_mtim;
}

std::size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Where `message` stands in the log after `from`, or the end.
std::vector<std::string>::const_iterator find(const std::vector<std::string>& messages,
                                              std::vector<std::string>::const_iterator from,
                                              const std::string& message) {
  return std::find(from, messages.end(), message);
}

class KeepsUpTest : public SimFrameTest {
 protected:
  void SetUp() override {
    SimFrameTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(detect());
  }

  std::vector<unsigned char> flashPrefix(std::size_t n) const {
    const std::vector<uint8_t> flash = sim->flash();
    return std::vector<unsigned char>(flash.begin(), flash.begin() + static_cast<long>(n));
  }

  void load(const std::string& path) {
    answerFileDialogs(path);
    menu(idMenuLoadFile);
    ASSERT_TRUE(waitJobEnd());
    ASSERT_EQ(path, utf8(frame->loadedFileName));
    ASSERT_FALSE(frame->imageFileName.empty()) << status();
  }

  void write() {
    menu(idMenuWriteFlash);
    ASSERT_TRUE(waitJobEnd());
  }

  std::string tooltip() const { return utf8(frame->loadedFileNameText->GetToolTipText()); }
};

// --- drops ---

wxFileDropTarget* fileDropTarget(wxWindow* window) {
  return dynamic_cast<wxFileDropTarget*>(window->GetDropTarget());
}

TEST_F(KeepsUpTest, FileDroppedAnywhereOnTheWindowIsLoadedAsLoadDoes) {
  const struct {
    const char* name;
    wxWindow* window;
  } places[] = {
      {"frame", frame},
      {"report area", frame->textWindow},
      {"port box", frame->comboBoxPort},
      {"loaded-file line", frame->loadedFileNameText},
      {"status line", frame->statusText},
      {"Detect chip", frame->buttonDetect},
      {"gauge", frame->processBar},
  };
  unsigned seed = 1;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    wxFileDropTarget* target = fileDropTarget(place.window);
    ASSERT_NE(nullptr, target);
    const std::string path = work->file("drop" + std::to_string(seed) + ".bin");
    writeBytes(path, pattern(40, seed++));
    EXPECT_EQ(wxDragCopy, target->OnDragOver(5, 5, wxDragCopy));
    EXPECT_TRUE(target->OnDropFiles(5, 5, wxArrayString(1, wxString::FromUTF8(path))));
    EXPECT_EQ(path, utf8(frame->loadedFileName));
    EXPECT_EQ(path, utf8(frame->imageFileName));
    EXPECT_EQ("Loaded file   : " + path, utf8(frame->loadedFileNameText->GetLabel()));
    EXPECT_EQ("Status   : Loaded " + path.substr(path.rfind('/') + 1), status());
    EXPECT_EQ(1u, countOf(logMessages(), "FilePath " + path));
  }
  // No dialog was asked for.
  EXPECT_TRUE(dialogRequests.empty());
}

TEST_F(KeepsUpTest, DroppedHexIsConvertedBesideItAndWrittenByWrite) {
  const std::vector<unsigned char> bytes = pattern(100, 7);
  const std::string hex = work->file("blink.hex");
  writeFile(hex, hexOf(bytes));
  // Several files: the first is loaded, as the dialog's first path is.
  wxArrayString files;
  files.Add(wxString::FromUTF8(hex));
  files.Add(wxString::FromUTF8(work->file("other.hex")));
  ASSERT_TRUE(fileDropTarget(frame->textWindow)->OnDropFiles(1, 1, files));
  EXPECT_TRUE(frame->jobRunning());
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, readBytes(work->file("blink.bin")));
  EXPECT_EQ(work->file("blink.bin"), utf8(frame->imageFileName));
  const std::vector<std::string> messages = logMessages();
  const auto path = find(messages, messages.begin(), "FilePath " + hex);
  ASSERT_NE(messages.end(), path);
  EXPECT_NE(messages.end(), find(messages, path, "Started"));

  ASSERT_NO_FATAL_FAILURE(write());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, flashPrefix(bytes.size()));
}

TEST_F(KeepsUpTest, DropWhileAJobRunsIsRefusedAsLoadIs) {
  const std::string first = work->file("first.bin");
  writeBytes(first, pattern(3000, 3));
  ASSERT_NO_FATAL_FAILURE(load(first));
  sim->setPaced(true);
  menu(idMenuWriteFlash);
  ASSERT_TRUE(frame->jobRunning());
  EXPECT_FALSE(menuEnabled(idMenuLoadFile));

  const std::string second = work->file("second.bin");
  writeBytes(second, pattern(10, 4));
  wxFileDropTarget* target = fileDropTarget(frame);
  EXPECT_EQ(wxDragNone, target->OnDragOver(5, 5, wxDragCopy));
  EXPECT_FALSE(target->OnDropFiles(5, 5, wxArrayString(1, wxString::FromUTF8(second))));
  EXPECT_EQ(first, utf8(frame->loadedFileName));
  EXPECT_EQ(first, utf8(frame->imageFileName));
  const std::vector<std::string> messages = logMessages();
  EXPECT_EQ(0u, countOf(messages, "FilePath " + second));

  click(frame->buttonStopJob);
  ASSERT_TRUE(waitJobEnd(10000));
  EXPECT_EQ("Canceled", status());
}

// --- reload when the file changed on disk ---

// The ways a build leaves its output: rewritten in place (the same size, a
// new time), written beside and renamed over (a new inode, the old time
// kept), or longer.
struct ChangeCase {
  const char* label;
  std::size_t newSize;
  bool renameOver;
  bool keepMtime;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }
};

class ChangedBinaryTest : public KeepsUpTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedBinaryTest, WriteLoadsTheChangedImageAgainAndProgramsIt) {
  const std::string path = work->file("app.bin");
  const std::vector<unsigned char> before = pattern(64, 1);
  writeBytes(path, before);
  ASSERT_NO_FATAL_FAILURE(load(path));
  const timespec loadedMtime = mtimeOf(path);

  const std::vector<unsigned char> after = pattern(GetParam().newSize, 2);
  if (GetParam().renameOver) {
    const std::string beside = work->file("app.bin.new");
    writeBytes(beside, after);
    ASSERT_EQ(0, rename(beside.c_str(), path.c_str()));
  } else {
    writeBytes(path, after);
  }
  if (GetParam().keepMtime) {
    const timespec times[2] = {loadedMtime, loadedMtime};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  } else {
    ASSERT_NO_FATAL_FAILURE(setMtime(path, 5, 123));
  }

  ASSERT_NO_FATAL_FAILURE(write());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(after, flashPrefix(after.size()));
  EXPECT_EQ(0xFF, sim->flash()[after.size()]);

  const std::vector<std::string> messages = logMessages();
  const auto reloaded = find(messages, messages.begin(), "Reloaded " + path + ": changed on disk");
  ASSERT_NE(messages.end(), reloaded);
  // The reload is File > Load's: its texts, then the write.
  const auto loaded = find(messages, reloaded, "FilePath " + path);
  ASSERT_NE(messages.end(), loaded);
  EXPECT_EQ("Image " + path, *(loaded + 1));
  EXPECT_NE(messages.end(), find(messages, loaded, "Started"));
  EXPECT_EQ(2u, countOf(messages, "FilePath " + path));
  EXPECT_NE(std::string::npos, tooltip().find(std::to_string(after.size()) + " bytes"))
      << tooltip();

  // Unchanged since the reload: Write loads nothing again.
  ASSERT_NO_FATAL_FAILURE(write());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(1u, countOf(logMessages(), "Reloaded " + path + ": changed on disk"));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedBinaryTest,
                         testing::Values(ChangeCase{"rewrittenSameSize", 64, false, false},
                                         ChangeCase{"renamedOverSameTime", 64, true, true},
                                         ChangeCase{"longer", 200, false, false}),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(KeepsUpTest, RebuiltHexIsConvertedAgainBeforeWriteAndTheNewImageIsOnTheChip) {
  const std::string hex = work->file("blink.hex");
  const std::string bin = work->file("blink.bin");
  const std::vector<unsigned char> before = pattern(128, 10);
  writeFile(hex, hexOf(before));
  ASSERT_NO_FATAL_FAILURE(load(hex));
  ASSERT_NO_FATAL_FAILURE(write());
  ASSERT_EQ(before, flashPrefix(before.size()));

  // The same length of text, other bytes, within the same second.
  const std::vector<unsigned char> after = pattern(128, 11);
  const timespec old = mtimeOf(hex);
  writeFile(hex, hexOf(after));
  const timespec times[2] = {old, {old.tv_sec, (old.tv_nsec + 1) % 1000000000}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, hex.c_str(), times, 0));
  const std::size_t logged = logMessages().size();

  menu(idMenuWriteFlash);
  // First the load job, then the write it holds back.
  EXPECT_TRUE(frame->jobRunning());
  ASSERT_TRUE(pumpUntil([&] {
    const std::vector<std::string> m = logMessages();
    return std::count(m.begin() + static_cast<long>(logged), m.end(), "Started") == 2 &&
           !frame->jobRunning();
  })) << status();
  EXPECT_EQ("OK", status());
  EXPECT_EQ(after, readBytes(bin));
  EXPECT_EQ(after, flashPrefix(after.size()));

  const std::vector<std::string> all = logMessages();
  const std::vector<std::string> messages(all.begin() + static_cast<long>(logged), all.end());
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ("Reloaded " + hex + ": changed on disk", messages[0]);
  EXPECT_EQ("FilePath " + hex, messages[1]);
  // "Started" is logged after Run(): the job's own first line may come before it.
  EXPECT_NE(messages.begin() + 4, std::find(messages.begin() + 2, messages.begin() + 4, "Started"));
  const auto image = find(messages, messages.begin(), "Image " + bin + " written from " + hex);
  ASSERT_NE(messages.end(), image);
  EXPECT_EQ(0u, (image + 1)->rfind("Checksums of " + bin + ": 128 bytes, CRC-32 ", 0))
      << *(image + 1);
  EXPECT_NE(messages.end(), find(messages, image, "Started"));
}

// The stop button during the reload: the reload ends (it cannot be stopped),
// the write it held back never starts.
TEST_F(KeepsUpTest, StopDuringTheReloadCancelsTheWriteItHeldBack) {
  const std::string hex = work->file("blink.hex");
  const std::vector<unsigned char> before = pattern(64, 30);
  writeFile(hex, hexOf(before));
  ASSERT_NO_FATAL_FAILURE(load(hex));
  ASSERT_NO_FATAL_FAILURE(write());
  const std::vector<unsigned char> after = pattern(64, 31);
  writeFile(hex, hexOf(after));
  ASSERT_NO_FATAL_FAILURE(setMtime(hex, 4, 0));

  sim->clearRecording();
  menu(idMenuWriteFlash);
  // No event has been handled since: the reload's job is still running.
  ASSERT_TRUE(frame->jobRunning());
  ASSERT_TRUE(frame->buttonStopJob->IsShown());
  click(frame->buttonStopJob);
  ASSERT_TRUE(waitJobEnd());
  pumpFor(300);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_EQ("Canceled", status());
  EXPECT_EQ(after, readBytes(work->file("blink.bin")));
  EXPECT_TRUE(sim->commands().empty());
  EXPECT_EQ(before, flashPrefix(before.size()));
  const std::vector<std::string> messages = logMessages();
  EXPECT_EQ(1u, countOf(messages, "Write canceled: stopped while " + hex + " was reloaded"));

  // The next Write finds the file as reloaded and programs it.
  ASSERT_NO_FATAL_FAILURE(write());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(after, flashPrefix(after.size()));
  EXPECT_EQ(1u, countOf(logMessages(), "Reloaded " + hex + ": changed on disk"));
}

TEST_F(KeepsUpTest, VerifyLoadsTheChangedFileAgainAndComparesTheChipWithIt) {
  const std::string path = work->file("app.bin");
  const std::vector<unsigned char> before = pattern(50, 20);
  writeBytes(path, before);
  ASSERT_NO_FATAL_FAILURE(load(path));
  ASSERT_NO_FATAL_FAILURE(write());
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  ASSERT_EQ("Verify OK", status());
  EXPECT_EQ(0u, countOf(logMessages(), "Reloaded " + path + ": changed on disk"));

  std::vector<unsigned char> after = before;
  after[0x1f] ^= 0xFF;
  writeBytes(path, after);
  ASSERT_NO_FATAL_FAILURE(setMtime(path, 3, 0));
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  char expected[80];
  std::snprintf(expected, sizeof expected, "Verify error location 1f  file: %02x    flash: %02x",
                after[0x1f], before[0x1f]);
  EXPECT_EQ(expected, status());
  const std::vector<std::string> messages = logMessages();
  const auto reloaded = find(messages, messages.begin(), "Reloaded " + path + ": changed on disk");
  ASSERT_NE(messages.end(), reloaded);
  EXPECT_NE(messages.end(), find(messages, reloaded, "binFileName: " + path));
}

// The reload fails as a load can: the job is refused as after a failed load,
// and nothing reaches the chip.
struct FailedReloadCase {
  const char* label;
  void (*spoil)(const std::string& path);
  const char* why;
  friend void PrintTo(const FailedReloadCase& c, std::ostream* os) { *os << c.label; }
};

class FailedReloadTest : public KeepsUpTest,
                         public testing::WithParamInterface<FailedReloadCase> {};

TEST_P(FailedReloadTest, WriteAndVerifyAreRefusedAndTheChipIsNotTouched) {
  const std::string hex = work->file("fw.hex");
  writeFile(hex, hexOf(pattern(32, 5)));
  ASSERT_NO_FATAL_FAILURE(load(hex));
  ASSERT_NO_FATAL_FAILURE(write());
  const std::vector<uint8_t> flash = sim->flash();

  GetParam().spoil(hex);
  const struct {
    const char* name;
    long id;
  } commands[] = {{"Write", idMenuWriteFlash}, {"Verify", idMenuVerifyFlash}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    sim->clearRecording();
    menu(command.id);
    ASSERT_TRUE(pumpUntil([&] {
      return !frame->jobRunning() && status().find(" refused: ") != std::string::npos;
    })) << status();
    const std::string refusal =
        "Status   : " + std::string(command.name) + " refused: the load of " + hex + " failed (";
    EXPECT_EQ(0u, status().rfind(refusal, 0)) << status();
    EXPECT_NE(std::string::npos, status().find(GetParam().why)) << status();
    EXPECT_TRUE(sim->commands().empty());
    pumpFor(100);
    EXPECT_FALSE(frame->jobRunning());
  }
  EXPECT_EQ(flash, sim->flash());
  EXPECT_EQ(1u, countOf(logMessages(), "Reloaded " + hex + ": changed on disk"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedReloadTest,
    testing::Values(FailedReloadCase{"brokenHex",
                                     [](const std::string& path) {
                                       writeFile(path, ":0300000002003BC1\n:00000001FF\n");
                                       setMtime(path, 2, 0);
                                     },
                                     "HEX error in fw.hex line 1"},
                    FailedReloadCase{"gone", [](const std::string& path) { unlink(path.c_str()); },
                                     "File not found"}),
    [](const testing::TestParamInfo<FailedReloadCase>& info) {
      return std::string(info.param.label);
    });

// --- checksums ---

TEST_F(KeepsUpTest, BinaryImageChecksumsAreLoggedAndInTheTooltip) {
  const std::string path = work->file("check.bin");
  writeFile(path, "123456789");
  ASSERT_NO_FATAL_FAILURE(load(path));
  EXPECT_EQ(path + "\nImage check.bin: 9 bytes, CRC-32 CBF43926, sum 01DD", tooltip());
  const std::vector<std::string> messages = logMessages();
  EXPECT_EQ(1u, countOf(messages,
                        "Checksums of " + path +
                            ": 9 bytes, CRC-32 CBF43926, sum 01DD, SHA-256 "
                            "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"));
  // The label itself keeps its text.
  EXPECT_EQ("Loaded file   : " + path, utf8(frame->loadedFileNameText->GetLabel()));
}

TEST_F(KeepsUpTest, HexChecksumsCoverTheImageWithItsZeroFill) {
  // Three bytes at 0x0000, three at 0x0010: thirteen bytes of fill between.
  const std::string hex = work->file("gap.hex");
  writeFile(hex, ":03000000020030CB\n:030010007580AA4E\n:00000001FF\n");
  ASSERT_NO_FATAL_FAILURE(load(hex));
  std::vector<unsigned char> image = {0x02, 0x00, 0x30};
  image.resize(16, 0x00);
  image.insert(image.end(), {0x75, 0x80, 0xAA});
  EXPECT_EQ(image, readBytes(work->file("gap.bin")));
  EXPECT_EQ(hex + "\nImage gap.bin: 19 bytes, CRC-32 C8F41C1F, sum 01D1", tooltip());
  EXPECT_EQ(1u, countOf(logMessages(),
                        "Checksums of " + work->file("gap.bin") +
                            ": 19 bytes, CRC-32 C8F41C1F, sum 01D1, SHA-256 "
                            "39f6d4c8b5ec920e7021ced506937963ad8dfa290761524ab37f4ab082506582"));
}

TEST_F(KeepsUpTest, FailedLoadShowsNoChecksumsOfAnEarlierImage) {
  const std::string good = work->file("good.bin");
  writeFile(good, "123456789");
  ASSERT_NO_FATAL_FAILURE(load(good));
  const std::string bad = work->file("bad.hex");
  writeFile(bad, ":0300000002003BC1\n:00000001FF\n");
  answerFileDialogs(bad);
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ(bad, tooltip());
}

}  // namespace
