// Start-up with an adapter at /dev/ttyUSB0. Needs a /dev of its own, so it runs
// only inside the mount namespace that scripts/ttyusb0-test.sh sets up.
#include <cstdlib>

#include "WindowTest.h"

namespace {

class TtyUsb0 : public FrameTest {
 protected:
  void SetUp() override {
    if (!std::getenv("ZELM_TTYUSB0_NAMESPACE"))
      GTEST_SKIP() << "needs /dev/ttyUSB0 from scripts/ttyusb0-test.sh (root)";
    FrameTest::SetUp();
  }
};

TEST_F(TtyUsb0, StartUpOpensTheAdapterAndDetectionWorks) {
  buildFrame();
  ASSERT_EQ(1u, frame->comboBoxPort->GetCount());
  EXPECT_EQ("ttyUSB0", utf8(frame->comboBoxPort->GetValue()));
  EXPECT_EQ("Status   : Port ttyUSB0", status());
  EXPECT_GT(fd, 0);
  EXPECT_TRUE(frame->buttonDetect->IsEnabled());

  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Chip detected", status());
  EXPECT_EQ("Manufacture : Atmel", utf8(frame->manufactureText->GetLabel()));
  EXPECT_TRUE(menuEnabled(idMenuEraseFlash));
}

}  // namespace
