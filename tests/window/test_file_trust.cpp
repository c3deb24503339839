// SPDX-License-Identifier: GPL-3.0-or-later
// The window's files: names that are not UTF-8 through Load and Dump, and a
// start with standard error closed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "WindowTest.h"

namespace {

// A name as the file dialog hands it over: the file system's bytes in the
// toolkit's file-name encoding.
wxString dialogName(const std::string& bytes) { return wxString(bytes.c_str(), *wxConvFileName); }

class WindowFileTrust : public SimFrameTest {
 protected:
  void SetUp() override {
    SimFrameTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(detect());
  }
  void answerWith(const std::string& bytes) {
    frame->fileDialog = [bytes](const FileDialogRequest&) {
      wxArrayString paths;
      paths.Add(dialogName(bytes));
      return paths;
    };
  }
};

TEST_F(WindowFileTrust, LoadAndDumpTakeNamesThatAreNoUtf8) {
  const std::string hex = work->file("caf\xe9.hex");
  writeFile(hex, ":03000000020030CB\n:00000001FF\n");
  answerWith(hex);
  menu(idMenuLoadFile);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  EXPECT_EQ(readBytes(work->file("caf\xe9.bin")), (std::vector<unsigned char>{0x02, 0x00, 0x30}));

  menu(idMenuWriteFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());

  const std::string dump = work->file("dump\xff.bin");
  answerWith(dump);
  menu(idMenuDumpFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_EQ("OK", status());
  const std::vector<unsigned char> dumped = readBytes(dump);
  ASSERT_GE(dumped.size(), 3u);
  EXPECT_EQ(std::vector<unsigned char>(dumped.begin(), dumped.begin() + 3),
            (std::vector<unsigned char>{0x02, 0x00, 0x30}));
}

// Started with standard error closed, the window's first file (the X
// connection, a port) must not become descriptor 2.
TEST(WindowStart, ClosedStandardErrorGetsDevNull) {
  const std::string binary = std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer";
  ASSERT_EQ(0, access(binary.c_str(), X_OK)) << binary;
  ScopedWorkDir dir;
  writeFile(dir.file("config.cfg"), "");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(2);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The window writes its first log entry once it is built.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fileExists(dir.file("log.txt")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char target[4096] = {0};
  const ssize_t n =
      readlink(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), target, sizeof target - 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(fileExists(dir.file("log.txt"))) << "the window did not start";
  ASSERT_GT(n, 0);
  EXPECT_STREQ(target, "/dev/null");
}

}  // namespace
