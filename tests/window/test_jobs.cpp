// The job commands against the simulated adapter: load, write, verify, dump,
// show, stop, and what the window allows while a job runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "WindowTest.h"

namespace {

using zelmsim::ChipKind;

// An image whose bytes differ from their neighbours and from 0xFF.
std::vector<unsigned char> image(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return bytes;
}

// Intel HEX of `bytes` from address 0, sixteen bytes a record.
std::string intelHex(const std::vector<unsigned char>& bytes) {
  std::string text;
  char line[64];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
    std::snprintf(line, sizeof line, ":%02zX%04zX00", n, at);
    text += line;
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
      text += line;
      sum += bytes[at + i];
    }
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  return text + ":00000001FF\n";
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

TEST_F(JobTest, LoadingAHexFileConvertsItBesideItWhileTheStatusSaysLoading) {
  const std::vector<unsigned char> bytes = image(100);
  // The job blocks opening a FIFO until the test writes it, so "Loading" can be seen.
  const std::string hex = work->file("blink.hex");
  ASSERT_EQ(0, mkfifo(hex.c_str(), 0600));
  answerFileDialogs(hex);
  menu(idMenuLoadFile);

  EXPECT_TRUE(frame->jobRunning());
  EXPECT_TRUE(pumpUntil([&] { return status() == "Loading"; })) << status();
  EXPECT_EQ("Loaded file   : " + hex, utf8(frame->loadedFileNameText->GetLabel()));
  const int writer = open(hex.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string text = intelHex(bytes);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(writer, text.data(), text.size()));
  close(writer);

  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(bytes, readBytes(work->file("blink.bin")));
  EXPECT_TRUE(menuEnabled(idMenuWriteFlash));
  EXPECT_TRUE(menuEnabled(idMenuShowLoadedFile));

  const std::vector<std::string> messages = logMessages();
  const auto path = std::find(messages.begin(), messages.end(), "FilePath " + hex);
  ASSERT_NE(messages.end(), path);
  EXPECT_NE(messages.end(), std::find(path, messages.end(), "Started"));
}

TEST_F(JobTest, LoadingABinFileStartsNoJobAndCancelChangesNothing) {
  answerFileDialogs("");
  menu(idMenuLoadFile);
  EXPECT_TRUE(frame->loadedFileName.empty());
  ASSERT_EQ(1u, dialogRequests.size());
  EXPECT_EQ("filename to load", utf8(dialogRequests[0].message));
  EXPECT_EQ("Load file", utf8(dialogRequests[0].defaultDir));
  EXPECT_EQ("HEX and BIN files (*.hex;*.bin)|*.hex;*.bin|ALL files (*.*)|*",
            utf8(dialogRequests[0].wildcard));
  EXPECT_EQ(wxFD_OPEN | wxFD_MULTIPLE, dialogRequests[0].style);

  ASSERT_NO_FATAL_FAILURE(loadImage(image(20)));
  EXPECT_EQ("Loaded file   : " + work->file("image.bin"),
            utf8(frame->loadedFileNameText->GetLabel()));
  EXPECT_TRUE(menuEnabled(idMenuVerifyFlash));
  EXPECT_TRUE(menuEnabled(idMenuWriteFlash));
  EXPECT_EQ("Status   : Chip detected", status());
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
  EXPECT_EQ("VOSKERN_download", utf8(dialogRequests[0].defaultDir));
  EXPECT_EQ("All files (*.*)|*", utf8(dialogRequests[0].wildcard));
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

}  // namespace
