// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <wx/init.h>

#include <thread>

// wxBase needs initialising for its threads; no display is involved.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer initializer;
  if (!initializer.IsOk()) return 2;
  // A sanitizer starts a thread of its own with the first thread: started
  // now, it is there before the tests that count this process's threads.
  std::thread([] {}).join();
  return RUN_ALL_TESTS();
}
