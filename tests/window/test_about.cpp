// SPDX-License-Identifier: GPL-3.0-or-later
// The About box names the program, its version (the project's) and its licence.
#include "WindowTest.h"

namespace {

class AboutTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
  }
};

TEST_F(AboutTest, NamesProgramVersionAndLicence) {
  ShownMessage shown;
  wxTEST_DIALOG(menu(idMenuAbout), ExpectMessage(&shown));
  ASSERT_EQ(1, shown.shown);
  const std::string text = utf8(shown.message);
  EXPECT_NE(std::string::npos, text.find(std::string("\nZelmProgrammer ") + ZELM_VERSION + "\n"))
      << text;
  EXPECT_STRNE("unknown", ZELM_VERSION);
  EXPECT_NE(std::string::npos,
            text.find("GNU General Public License, version 3 or later (GPL-3.0-or-later)"))
      << text;
  // What the box showed before stays its beginning.
  EXPECT_EQ(0u, text.find(std::string("Programmer for \n89S51,89S52 and 89S8253 \n") + kHomePage));
}

}  // namespace
