// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <wx/init.h>

#include "Dravik.h"

// wxBase needs initialising for its threads; no display is involved.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer initializer;
  if (!initializer.IsOk()) return 2;
  // The runner runs in this process too: no chip record lines on standard output.
  Dravik::printDiagnostics = false;
  return RUN_ALL_TESTS();
}
