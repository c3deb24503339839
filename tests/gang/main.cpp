// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <wx/init.h>

// wxBase needs initialising for its threads; no display is involved.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer initializer;
  if (!initializer.IsOk()) return 2;
  return RUN_ALL_TESTS();
}
