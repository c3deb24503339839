// SPDX-License-Identifier: GPL-3.0-or-later
// The real program with an argument it does not know (a mistyped --station,
// an unknown option) says so and exits 1 before any window, rather than start the
// main window as if nothing had been asked; GTK's own options still work.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "PrivateDisplay.h"
#include "TestFiles.h"
#include "WindowTest.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AppOptions : public testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display";
    displayName = display;
    std::ofstream(work.file("config.cfg")).close();
  }
  bool start(ChildProcess& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer"};
    all.insert(all.end(), args.begin(), args.end());
    return program.start(all, work.path(), displayName, work.file("out"), work.file("err"),
                         {"HOME=" + work.path(), "XDG_DATA_HOME=" + work.file("data")});
  }
  ScopedWorkDir work;
  std::string displayName;
};

TEST_F(AppOptions, AnUnknownArgumentIsRefusedWithExitOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--staton"}, {"--data-folder", "-x"}, {"a.hex", "b.hex"}}) {
    ChildProcess program;
    ASSERT_TRUE(start(program, args));
    ASSERT_TRUE(program.waitEnd(30000)) << args.back() << ": a window started";
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 1) << args.back();
    const std::string err = slurp(work.file("err"));
    EXPECT_NE(
        err.find("ZelmProgrammer: unknown argument " + args.back() + "; see ZelmProgrammer --help"),
        std::string::npos)
        << err;
    EXPECT_EQ(slurp(work.file("log.txt")), "") << "nothing started";
  }
}

TEST_F(AppOptions, GtkOptionsStillStartTheWindow) {
  ChildProcess program;
  ASSERT_TRUE(start(program, {"--name", "zelmqa"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slurp(work.file("log.txt")).find("Program started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && program.running())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(slurp(work.file("log.txt")).find("Program started"), std::string::npos)
      << slurp(work.file("err"));
  EXPECT_TRUE(program.running());
  program.stop();
}

}  // namespace
