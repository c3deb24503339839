// SPDX-License-Identifier: GPL-3.0-or-later
// The window and a real zelmprog on one port: whoever opened it first holds
// it, and the other is refused without sending anything. And the window's
// Verify on an adapter that answers one command twice.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "WindowTest.h"

extern char** environ;

namespace {

// zelmprog of this build, its output in files of the test's working directory.
class Zelmprog {
 public:
  bool start(const std::vector<std::string>& args, const std::string& dir) {
    outPath = dir + "/zelmprog.out";
    errPath = dir + "/zelmprog.err";
    std::vector<std::string> argv = {std::string(ZELM_BINARY_DIR) + "/zelmprog"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }
  // The exit code, or -1; killed after `guardMs`, as a guard against a hang.
  int wait(int guardMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
  std::string err() const { return slurp(errPath); }
  ~Zelmprog() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }

 private:
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  pid_t pid = -1;
  std::string outPath, errPath;
};

class WindowAndZelmprog : public SimFrameTest {};

TEST_F(WindowAndZelmprog, ZelmprogIsRefusedWhileTheWindowHoldsThePort) {
  ASSERT_NO_FATAL_FAILURE(attach());
  sim->clearRecording();
  Zelmprog other;
  ASSERT_TRUE(other.start({"info", "-P", sim->portName()}, work->path()));
  EXPECT_EQ(other.wait(), 3) << other.err();
  EXPECT_NE(other.err().find("Port in use: " + sim->portName() + " is held by another program"),
            std::string::npos)
      << other.err();
  EXPECT_EQ("", sim->received());
  // The window's port still works.
  click(frame->buttonDetect);
  EXPECT_EQ("Status   : Chip detected", status());
}

TEST_F(WindowAndZelmprog, TheWindowIsRefusedWhileZelmprogHoldsThePort) {
  sim = std::make_unique<zelmsim::AdapterSim>();
  ASSERT_TRUE(sim->start());
  // Paced, a blank-check of the whole flash takes some 40 s.
  sim->setPaced(true);
  Zelmprog holder;
  ASSERT_TRUE(holder.start({"blank-check", "-P", sim->portName()}, work->path()));
  ASSERT_TRUE(sim->waitForCommands(16, 30000)) << holder.err();
  const std::size_t before = sim->commands().size();

  enterPort(sim->portName());
  EXPECT_EQ("Status   : Cound not open port: Port in use: " + sim->portName() +
                " is held by another program",
            status());
  EXPECT_FALSE(frame->buttonDetect->IsEnabled());
  const std::vector<std::string> commands = sim->commands();
  for (std::size_t k = before; k < commands.size(); ++k)
    EXPECT_EQ("g", commands[k]) << "command " << k << " is not zelmprog's";

  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 130) << holder.err();
  // Free again: the window takes it.
  enterPort(sim->portName());
  EXPECT_EQ("Status   : Port " + sim->portName(), status());
}

// One reply too many shifts every later one: the window's Verify said
// "Verify OK" on a chip whose last byte differs.
TEST_F(WindowAndZelmprog, VerifyOnAnAdapterThatAnswersTwiceIsNoVerifyOk) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_NO_FATAL_FAILURE(detect());
  std::vector<uint8_t> flash(40, 0x00);
  flash.back() = 0x01;
  sim->setFlash(flash);
  sim->setPaced(true);
  writeBytes(work->file("image.bin"), std::vector<unsigned char>(40, 0x00));
  answerFileDialogs(work->file("image.bin"));
  menu(idMenuLoadFile);
  ASSERT_EQ(work->file("image.bin"), utf8(frame->loadedFileName));

  sim->queueReply('g', "0\r0\r");
  menu(idMenuVerifyFlash);
  ASSERT_TRUE(waitJobEnd());
  EXPECT_NE("Verify OK", status());
  EXPECT_NE(status().find("Garbled reply from adapter"), std::string::npos) << status();
}

}  // namespace
