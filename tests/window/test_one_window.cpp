// SPDX-License-Identifier: GPL-3.0-or-later
// One window per working folder, with the real program started twice: a
// second start where a window already works raises a box naming the folder
// and exits, leaving the running window and its log.txt alone; windows in
// different folders are independent.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "PrivateDisplay.h"
#include "WindowTest.h"

namespace {

const char kBoxCaption[] = "Fejl";

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class OneWindowPerFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openbox >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "openbox is not installed";
    std::string why;
    ASSERT_TRUE(display.start(why)) << why;
    work = std::make_unique<ScopedWorkDir>();
    env = {"HOME=" + work->file("home"), "XDG_DATA_HOME=" + work->file("data")};
    dataFolder = work->file("data") + "/zelmprogrammer";
  }

  // Starts the program in `folder` (made if missing) with `args`; its output
  // goes to folder/NAME.out and folder/NAME.err beside the test's files.
  void start(ChildProcess& program, const std::string& folder, const std::string& name,
             std::vector<std::string> args = {}) {
    mkdir(folder.c_str(), 0755);
    args.insert(args.begin(), std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer");
    ASSERT_TRUE(program.start(args, folder, display.name(), work->file(name + ".out"),
                              work->file(name + ".err"), env));
  }
  std::string errOf(const std::string& name) { return readFile(work->file(name + ".err")); }
  // A line only this test writes: a start that cleared the log would take it away.
  void markLog(const std::string& folder) {
    writeFile(folder + "/log.txt", readFile(folder + "/log.txt") + "marker\n");
  }

  // Until log.txt in `folder` says "Program started" and a window is managed.
  bool started(ChildProcess& program, const std::string& folder, std::size_t windows) {
    return waitFor(
               [&] {
                 return contains(readFile(folder + "/log.txt"), "Program started") &&
                        display.titles().size() >= windows;
               },
               30000) &&
           program.running();
  }

  // The refusing start: its box comes up naming the folder, the running
  // window's log stays as it was, and closing the box ends the start with 1.
  void expectRefused(ChildProcess& second, const std::string& name, const std::string& folder,
                     ChildProcess& first) {
    const std::string logBefore = readFile(folder + "/log.txt");
    unsigned long box = 0;
    ASSERT_TRUE(waitFor([&] { return (box = display.findWindow(kBoxCaption)) != 0; }, 30000))
        << "no \"Fejl\" box; stderr: " << errOf(name);
    EXPECT_TRUE(second.running());
    EXPECT_TRUE(contains(errOf(name), "Another ZelmProgrammer window works in the folder " +
                                          folder + "; close it first"))
        << errOf(name);
    EXPECT_EQ(logBefore, readFile(folder + "/log.txt"));
    EXPECT_TRUE(contains(logBefore, "marker\n"));

    ASSERT_TRUE(display.closeWindow(box));
    ASSERT_TRUE(second.waitEnd(20000)) << "the refused start did not end after its box";
    EXPECT_TRUE(WIFEXITED(second.status));
    EXPECT_EQ(1, WEXITSTATUS(second.status));
    EXPECT_EQ(logBefore, readFile(folder + "/log.txt"));
    EXPECT_TRUE(first.running()) << "the running window ended";
    EXPECT_EQ(0u, display.findWindow(kBoxCaption));
  }

  PrivateDisplay display;
  std::unique_ptr<ScopedWorkDir> work;
  std::vector<std::string> env;
  std::string dataFolder;
};

TEST_F(OneWindowPerFolder, SecondMenuStartLeavesTheRunningWindowAndItsLogAlone) {
  ChildProcess first, second;
  start(first, work->file("start1"), "first", {"--data-folder"});
  ASSERT_TRUE(started(first, dataFolder, 1)) << errOf("first");
  markLog(dataFolder);
  start(second, work->file("start2"), "second", {"--data-folder"});
  expectRefused(second, "second", dataFolder, first);

  // Once the first window is gone, the folder is free again.
  first.stop();
  ASSERT_TRUE(waitFor([&] { return display.titles().empty(); }, 10000));
  // The third start clears the log: the marker goes as "Program started" comes.
  writeFile(dataFolder + "/log.txt", "marker\n");
  ChildProcess third;
  start(third, work->file("start3"), "third", {"--data-folder"});
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string log = readFile(dataFolder + "/log.txt");
        return !contains(log, "marker") && contains(log, "Program started") &&
               !display.titles().empty();
      },
      30000))
      << errOf("third");
  EXPECT_TRUE(third.running());
  EXPECT_EQ(0u, display.findWindow(kBoxCaption));
  EXPECT_FALSE(contains(errOf("third"), "Another ZelmProgrammer window")) << errOf("third");
}

TEST_F(OneWindowPerFolder, SecondShellStartInTheSameFolderIsRefused) {
  const std::string folder = work->file("bench");
  mkdir(folder.c_str(), 0755);
  writeFile(folder + "/config.cfg", "");
  ChildProcess first, second;
  start(first, folder, "first");
  ASSERT_TRUE(started(first, folder, 1)) << errOf("first");
  markLog(folder);
  start(second, folder, "second");
  expectRefused(second, "second", folder, first);
}

TEST_F(OneWindowPerFolder, ShellStartsInDifferentFoldersAreIndependent) {
  const std::string a = work->file("a"), b = work->file("b");
  for (const std::string& folder : {a, b}) {
    mkdir(folder.c_str(), 0755);
    writeFile(folder + "/config.cfg", "");
  }
  ChildProcess first, second;
  start(first, a, "first");
  ASSERT_TRUE(started(first, a, 1)) << errOf("first");
  markLog(a);
  const std::string logA = readFile(a + "/log.txt");
  start(second, b, "second");
  ASSERT_TRUE(started(second, b, 2)) << errOf("second");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(0u, display.findWindow(kBoxCaption));
  EXPECT_EQ(logA, readFile(a + "/log.txt"));
  EXPECT_FALSE(contains(errOf("second"), "Another ZelmProgrammer window"));
}

}  // namespace
