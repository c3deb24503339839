// SPDX-License-Identifier: GPL-3.0-or-later
// The window driven in orders a hurried user takes: commands before what they
// need, an adapter that goes away, a port changed under a loaded file.
#include <algorithm>

#include "WindowTest.h"

namespace {

using zelmsim::ChipKind;

// Fills the buffer with a fixed pattern, 3, 10, 17 and so on, that repeats only after 251 bytes
// because 7 and 251 share no factor. Neighbouring 256-byte blocks therefore differ, and no byte is
// ever 0xFF, the value of erased flash.
std::vector<unsigned char> image(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return bytes;
}

// Each test first brings the window to a good state with attach, detect and mostly loadImage, then
// changes the adapter or chip behind its back and checks the status line, the menus and the
// commands the simulator recorded.
class OddOrderTest : public SimFrameTest {
 protected:
  // The dialog answer is set before the menu command that asks for it. A failed ASSERT leaves only
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void loadImage(const std::vector<unsigned char>& bytes) {
    writeBytes(work->file("image.bin"), bytes);
    answerFileDialogs(work->file("image.bin"));
    menu(idMenuLoadFile);
    ASSERT_TRUE(waitJobEnd());
    ASSERT_EQ(work->file("image.bin"), utf8(frame->loadedFileName));
  }
  // Counts whole commands equal to the given text, not those that merely contain it.
  std::size_t count(const zelmsim::AdapterSim& adapter, const std::string& command) const {
    const std::vector<std::string> c = adapter.commands();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), command));
  }
};

TEST_F(OddOrderTest, PortChangedToAnotherAdapterDoesNotKeepTheOldChip) {
  ASSERT_NO_FATAL_FAILURE(attach(ChipKind::AT89S52));
  ASSERT_NO_FATAL_FAILURE(detect());
  ASSERT_NO_FATAL_FAILURE(loadImage(image(6000)));
  // Shows that writing was allowed before the port change, so the disabled menus below are an
  // effect of that change.
  ASSERT_TRUE(menuEnabled(idMenuWriteFlash));

  // An 89S51 holds 4 KiB: the 89S52 read on the other port must not let 6000 bytes through.
  zelmsim::AdapterSim other(ChipKind::AT89S51);
  ASSERT_TRUE(other.start());
  enterPort(other.portName());
  ASSERT_EQ("Status   : Port " + other.portName(), status());
  EXPECT_EQ("Chipname    : ", utf8(frame->chipNameText->GetLabel()));
  for (long id : {idMenuWriteFlash, idMenuVerifyFlash, idMenuEraseFlash, idMenuDumpFlash,
                  idMenuLockMode2, idMenuLockMode3, idMenuLockMode4})
    EXPECT_FALSE(menuEnabled(id)) << id;
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());

  click(frame->buttonDetect);
  ASSERT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Chipname     : 89S51", utf8(frame->chipNameText->GetLabel()));
  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd(60000));
  EXPECT_NE(std::string::npos, status().find("Image too large")) << status();
  // The size check has to come before the erase: 6000 bytes exceed 4096, and the refused write
  // must not cost the chip its contents.
  EXPECT_EQ(0u, count(other, "e"));
}

TEST_F(OddOrderTest, DetectOnAPortThatVanishedSaysSoAndTakesTheCommandsAway) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  // Stopped only after a good detect, so the window still has a chip and enabled commands to lose.
  sim->stop();
  click(frame->buttonDetect);
  EXPECT_NE(std::string::npos, status().find("Status   : Chip NOT detected")) << status();
  EXPECT_FALSE(menuEnabled(idMenuWriteFlash));
  EXPECT_FALSE(menuEnabled(idMenuEraseFlash));
}

TEST_F(OddOrderTest, HangUpInMidWriteIsNoSuccessAndTheNextDetectFails) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  ASSERT_NO_FATAL_FAILURE(loadImage(image(500)));
  sim->hangUpAfter(200);
  menu(idMenuWriteFlash);
  // The job has to end by itself although its adapter no longer answers.
  ASSERT_TRUE(waitJobEnd(60000));
  EXPECT_NE(std::string::npos, status().find("Adapter hung up")) << status();
  click(frame->buttonDetect);
  EXPECT_NE(std::string::npos, status().find("Status   : Chip NOT detected")) << status();
}

TEST_F(OddOrderTest, ChipSwappedForAnEmptySocketBetweenDetectAndWrite) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  ASSERT_NO_FATAL_FAILURE(loadImage(image(300)));
  // The window still goes by the earlier detect, so its commands can be chosen and must find the
  // empty socket themselves.
  sim->removeChip();
  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd(60000));
  EXPECT_NE(std::string::npos, status().find("no chip answered \"p\"")) << status();
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd(60000));
  EXPECT_NE(std::string::npos, status().find("no chip answered \"p\"")) << status();

  // A dump of the empty socket leaves the file given as it was.
  writeFile(work->file("keep.bin"), "kept");
  answerFileDialogs(work->file("keep.bin"));
  menu(idMenuDumpFlash);
  ASSERT_TRUE(waitJobEnd(60000));
  EXPECT_NE(std::string::npos, status().find("no chip answered \"p\"")) << status();
  EXPECT_EQ("kept", readFile(work->file("keep.bin")));

  // Erase and lock say so too, and the lock line shows no mode read from nothing.
  const std::string lockLine = utf8(frame->lockBitsText->GetLabel());
  menu(idMenuEraseFlash);
  EXPECT_NE(std::string::npos, status().find("no chip answered \"p\"")) << status();
  menu(idMenuLockMode3);
  EXPECT_NE(std::string::npos, status().find("no chip answered \"p\"")) << status();
  EXPECT_EQ(lockLine, utf8(frame->lockBitsText->GetLabel()));
  // Covers the write as well as the erase: both stop at the unanswered "p" and never send "e".
  EXPECT_EQ(0u, count(*sim, "e"));
}

}  // namespace
