// SPDX-License-Identifier: GPL-3.0-or-later
// The real program started as the desktop entry's "Station" action starts
// it, and with a job file named, on a display of its own with a window
// manager: the station window comes up instead of the main window, and its
// close box ends the program.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "AdapterSim.h"
#include "ImageChecksums.h"
#include "PrivateDisplay.h"
#include "WindowTest.h"

namespace {

// Runs the built program as a child process and judges it from outside: by its window titles, its
// working directory, its exit status and the commands a simulated adapter received. The fixture
// brings up a private display, then a scratch folder and the environment that the tests hand to
// the child. Both tests keep one order: start the child, poll until the expected title appears,
// look at its state while it still lives, close the window, and wait for the end before reading
// the exit status.
bool waitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The Exec line of the desktop entry's "Station" action, as words.
std::vector<std::string> stationAction() {
  std::ifstream in(ZELM_SOURCE_DIR "/data/org.example.ZelmProgrammer.desktop");
  std::string line;
  bool inAction = false;
  while (std::getline(in, line)) {
    // Each group header sets the flag anew, so an Exec line of the main entry or of another action
    // is passed over.
    if (!line.empty() && line[0] == '[') inAction = line == "[Desktop Action Station]";
    if (inAction && line.rfind("Exec=", 0) == 0) {
      // Splits on white space alone, with no quoting: "Exec=a --b" loses its first five characters
      // and gives "a" and "--b".
      std::istringstream words(line.substr(5));
      std::vector<std::string> args;
      for (std::string w; words >> w;) args.push_back(w);
      return args;
    }
  }
  return {};
}

class StationStart : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so work stays null and the test body does not run.
    if (std::system("command -v openbox >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "openbox is not installed";
    std::string why;
    ASSERT_TRUE(display.start(why)) << why;
    work = std::make_unique<ScopedWorkDir>();
    env = {"HOME=" + work->file("home"), "XDG_DATA_HOME=" + work->file("data")};
  }
  std::string errOf(const std::string& name) { return readFile(work->file(name + ".err")); }

  PrivateDisplay display;
  std::unique_ptr<ScopedWorkDir> work;
  std::vector<std::string> env;
};

TEST_F(StationStart, TheDesktopActionOpensTheStationWindowInTheDataFolder) {
  std::vector<std::string> args = stationAction();
  ASSERT_EQ(args, (std::vector<std::string>{"ZelmProgrammer", "--data-folder", "--station"}));
  // Swapped in only after the entry's own words were compared, so that the freshly built binary
  // runs.
  args[0] = std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer";
  ChildProcess program;
  // Differs from the data folder expected below, so the working directory can match only if the
  // program changed it itself.
  const std::string start = work->file("start");
  mkdir(start.c_str(), 0755);
  ASSERT_TRUE(
      program.start(args, start, display.name(), work->file("p.out"), work->file("p.err"), env));
  unsigned long window = 0;
  ASSERT_TRUE(
      waitFor([&] { return (window = display.findWindow("ZelmProgrammer Station")) != 0; }, 30000))
      << errOf("p");
  EXPECT_EQ(display.titles(), std::vector<std::string>{"ZelmProgrammer Station"});
  char cwd[4096];
  const std::string link = "/proc/" + std::to_string(program.pid) + "/cwd";
  // readlink adds no terminating zero, so the string is built from n. The link exists only while
  // the process does, hence before the close.
  const ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(cwd, static_cast<std::size_t>(n)), work->file("data") + "/zelmprogrammer");
  ASSERT_TRUE(display.closeWindow(window));
  ASSERT_TRUE(program.waitEnd(30000)) << "the close box did not end the program";
  EXPECT_TRUE(WIFEXITED(program.status));
  EXPECT_EQ(0, WEXITSTATUS(program.status));
}

TEST_F(StationStart, AJobFileNamedOnTheCommandLineIsOpened) {
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const std::string folder = work->file("bench");
  mkdir(folder.c_str(), 0755);
  writeFile(folder + "/fw.bin", std::string(64, '\x5a'));
  // The job must carry the checksum of the very bytes just written.
  const FileSha256 sum = fileSha256(folder + "/fw.bin");
  ASSERT_TRUE(sum.ok);
  writeFile(folder + "/line.toml", "image = \"fw.bin\"\nimage_sha256 = \"" + sum.hex +
                                       "\"\nrecords = \"r.sqlite\"\nports = [\"" + sim.slavePath() +
                                       "\"]\n");
  ChildProcess program;
  // Without --data-folder, the bare "line.toml" is looked up from the start folder.
  ASSERT_TRUE(
      program.start({std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer", "--station", "line.toml"},
                    folder, display.name(), work->file("p.out"), work->file("p.err"), env));
  unsigned long window = 0;
  ASSERT_TRUE(waitFor(
      [&] { return (window = display.findWindow("ZelmProgrammer Station - line.toml")) != 0; },
      30000))
      << errOf("p");
  // Opened, not started: nothing is sent before Start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Counting right after the window appeared could miss a command sent a moment later.
  EXPECT_EQ(sim.commandCount(), 0u);
  ASSERT_TRUE(display.closeWindow(window));
  ASSERT_TRUE(program.waitEnd(30000));
  EXPECT_TRUE(WIFEXITED(program.status));
  EXPECT_EQ(0, WEXITSTATUS(program.status));
}

}  // namespace
