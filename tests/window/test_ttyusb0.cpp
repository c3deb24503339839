// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up with an adapter at /dev/ttyUSB0. Needs a /dev of its own, so it
// exists only inside the mount namespace that scripts/ttyusb0-test.sh sets up:
// registered there and nowhere else, it is never listed as a skipped test.
#include <cstdlib>

#include "WindowTest.h"

namespace {

class TtyUsb0 : public FrameTest {
 public:
  void TestBody() override;
};

void TtyUsb0::TestBody() {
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

void registerTtyUsb0Tests() {
  if (!std::getenv("ZELM_TTYUSB0_NAMESPACE")) return;
  testing::RegisterTest("TtyUsb0", "StartUpOpensTheAdapterAndDetectionWorks", nullptr, nullptr,
                        __FILE__, __LINE__, []() -> TtyUsb0* { return new TtyUsb0(); });
}
