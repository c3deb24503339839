// SPDX-License-Identifier: GPL-3.0-or-later
// The window under a window manager (openbox on an Xvfb of the test's own):
// the title bar and borders come out of the frame's size, yet the client area
// shows every control whole, the status line included, and the real program
// starts without a GTK warning. The status line's long texts end in an
// ellipsis where they are cut, with the whole text in the tooltip.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/tooltip.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "PrivateDisplay.h"
#include "WindowTest.h"

namespace {

const char kDialoutText[] =
    "Status   : Cound not open port: Permission denied. Only members of the group dialout may "
    "use it: run \"sudo usermod -aG dialout $USER\", then log out and in again";

std::string selfPath() {
  char path[4096];
  const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
  return got > 0 ? std::string(path, static_cast<std::size_t>(got)) : std::string();
}

bool commandExists(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether GTK draws the label cut with an ellipsis: asked of the label's own
// Pango layout (GTK is loaded in this process; its headers are not needed).
int drawnEllipsized(wxStaticText* text) {
  using LabelLayout = void* (*)(void*);
  using IsEllipsized = int (*)(void*);
  const auto layoutOf = reinterpret_cast<LabelLayout>(dlsym(RTLD_DEFAULT, "gtk_label_get_layout"));
  const auto ellipsized =
      reinterpret_cast<IsEllipsized>(dlsym(RTLD_DEFAULT, "pango_layout_is_ellipsized"));
  if (!layoutOf || !ellipsized) return -1;
  void* layout = layoutOf(text->GetHandle());
  return layout ? ellipsized(layout) : -1;
}

std::string tooltipOf(wxWindow* window) {
  const wxToolTip* tip = window->GetToolTip();
  return tip ? utf8(tip->GetTip()) : std::string();
}

// Every control inside the client area; the status line and "Progress" by
// what they draw, as their boxes are wider than the text.
void expectControlsInsideClientArea(ZelmFrame* frame) {
  const wxRect client(wxPoint(0, 0), frame->GetClientSize());
  for (wxWindow* child : frame->GetChildren()) {
    if (child->IsTopLevel() || child == frame->GetMenuBar() || child == frame->progressText)
      continue;
    SCOPED_TRACE(utf8(child->GetLabel()));
    EXPECT_TRUE(client.Contains(child->GetRect()))
        << "control at " << child->GetRect().x << "," << child->GetRect().y << " size "
        << child->GetRect().width << "x" << child->GetRect().height << ", client area "
        << client.width << "x" << client.height;
  }
  const wxSize word = frame->progressText->GetTextExtent("Progress");
  EXPECT_TRUE(client.Contains(wxRect(frame->progressText->GetPosition(),
                                     wxSize(word.x, frame->progressText->GetSize().y))));
  // The status line's text, one line in its font, fits in height.
  const wxSize line = frame->statusText->GetTextExtent(frame->statusText->GetLabel());
  EXPECT_LE(frame->statusText->GetPosition().y + line.y, client.height);
}

// Run in a child process on the private display: the window as openbox frames it.
class WindowManagerProbe : public FrameTest {
 public:
  void TestBody() override;
};

void WindowManagerProbe::TestBody() {
  PrivateDisplay display;
  ASSERT_TRUE(display.attach(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  buildFrame();
  // openbox frames the window and wxWidgets then takes the decorations out
  // of the frame's size: wait until it is managed and its client area has settled.
  ASSERT_TRUE(pumpUntil([&] { return !display.titles().empty(); }, 20000))
      << "openbox did not manage the window";
  wxSize last = frame->GetClientSize();
  auto since = std::chrono::steady_clock::now();
  pumpUntil(
      [&] {
        const wxSize now = frame->GetClientSize();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return frame->IsShownOnScreen() &&
               std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500);
      },
      20000);
  std::printf("frame %dx%d, client area %dx%d\n", frame->GetSize().x, frame->GetSize().y,
              frame->GetClientSize().x, frame->GetClientSize().y);
  {
    SCOPED_TRACE("after start-up");
    expectControlsInsideClientArea(frame);
  }

  frame->setStatusLine(kDialoutText);
  pumpFor(300);
  const wxSize full = frame->statusText->GetTextExtent(kDialoutText);
  const wxRect line = frame->statusText->GetRect();
  std::printf("status text extent %dx%d, status line %dx%d at %d,%d\n", full.x, full.y, line.width,
              line.height, line.x, line.y);
  EXPECT_GT(full.x, line.width);
  EXPECT_TRUE(wxRect(wxPoint(0, 0), frame->GetClientSize()).Contains(line));
  EXPECT_EQ(1, drawnEllipsized(frame->statusText));
  EXPECT_EQ(kDialoutText, tooltipOf(frame->statusText));
  EXPECT_EQ(kDialoutText, utf8(frame->statusText->GetLabel()));

  // Maximised, the line takes the width there is.
  const int before = line.width;
  frame->Maximize();
  pumpUntil([&] { return frame->statusText->GetSize().x > before; }, 10000);
  pumpFor(300);
  EXPECT_GT(frame->statusText->GetSize().x, before);
  EXPECT_EQ(frame->GetClientSize().x - 20, frame->statusText->GetSize().x);
  {
    SCOPED_TRACE("maximised");
    expectControlsInsideClientArea(frame);
  }
  EXPECT_EQ(kDialoutText, tooltipOf(frame->statusText));
}

class UnderWindowManager : public testing::Test {
 protected:
  void SetUp() override {
    if (!commandExists("openbox")) GTEST_SKIP() << "openbox is not installed";
    std::string why;
    ASSERT_TRUE(display.start(why)) << why;
    work = std::make_unique<ScopedWorkDir>();
    writeFile(work->file("config.cfg"), "");
  }
  PrivateDisplay display;
  std::unique_ptr<ScopedWorkDir> work;
};

TEST_F(UnderWindowManager, ClientAreaShowsEveryControlAndTheStatusLineWhole) {
  ChildProcess probe;
  ASSERT_TRUE(probe.start({selfPath(), "--gtest_filter=WindowManagerProbe.*"}, work->path(),
                          display.name(), work->file("probe.out"), work->file("probe.err"),
                          {"ZELM_WM_PROBE=1"}));
  ASSERT_TRUE(probe.waitEnd(120000)) << "the probe did not end";
  const std::string out = readFile(work->file("probe.out"));
  EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0)
      << out << readFile(work->file("probe.err"));
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
  // What the probe measured, for the test's output.
  for (const char* key : {"frame ", "status text extent"}) {
    const std::size_t at = out.find(key);
    if (at != std::string::npos)
      std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
  }
}

TEST_F(UnderWindowManager, RealProgramStartsWithoutGtkCritical) {
  ChildProcess program;
  ASSERT_TRUE(program.start({std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer"}, work->path(),
                            display.name(), work->file("program.out"), work->file("program.err")));
  const bool started = waitFor(
      [&] {
        return readFile(work->file("log.txt")).find("Program started") != std::string::npos &&
               !display.titles().empty();
      },
      30000);
  EXPECT_TRUE(started) << readFile(work->file("program.err"));
  // Managed: openbox has framed it and GTK laid it out at its new size.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(program.running()) << "the program ended by itself";
  program.stop();
  const std::string err = readFile(work->file("program.err"));
  EXPECT_EQ(std::string::npos, err.find("Gtk-CRITICAL")) << err;
  EXPECT_EQ(std::string::npos, err.find("-CRITICAL **")) << err;
}

// The same under Xvfb alone: a long status is cut with an ellipsis at the
// window's edge, and the tooltip holds all of it.
class StatusLineTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
    pumpFor(100);
  }
};

TEST_F(StatusLineTest, LongStatusEndsInAnEllipsisAndTheTooltipHoldsAll) {
  // A load of a FIFO with a long name: the status line names the whole path.
  const std::string path = work->file(std::string(150, 'f') + ".hex");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
  answerFileDialogs(path);
  menu(idMenuLoadFile);
  pumpFor(200);
  const std::string expected =
      "Status   : Could not read " + path + ": it is a FIFO, not a regular file";
  ASSERT_EQ(expected, status());
  EXPECT_EQ(expected, tooltipOf(frame->statusText));
  EXPECT_EQ(1, drawnEllipsized(frame->statusText));
  const wxRect client(wxPoint(0, 0), frame->GetClientSize());
  EXPECT_TRUE(client.Contains(frame->statusText->GetRect()));
  EXPECT_GT(frame->statusText->GetTextExtent(status()).x, frame->statusText->GetSize().x);
  // Its place and font stay as they were.
  EXPECT_EQ(wxPoint(10, 330), frame->statusText->GetPosition());
  EXPECT_EQ(20, frame->statusText->GetFont().GetPointSize());
}

TEST_F(StatusLineTest, ShortStatusShowsWholeWithItsTooltip) {
  frame->setStatusLine(kDialoutText);
  pumpFor(100);
  frame->setStatusLine("Status   : OK");
  pumpFor(100);
  EXPECT_EQ(0, drawnEllipsized(frame->statusText));
  EXPECT_EQ("Status   : OK", tooltipOf(frame->statusText));
  EXPECT_EQ("Status   : OK", status());
}

TEST_F(StatusLineTest, WiderWindowGivesTheStatusLineTheWidth) {
  const int before = frame->statusText->GetSize().x;
  EXPECT_EQ(frame->GetClientSize().x - 20, before);
  frame->SetClientSize(frame->GetClientSize().x + 200, frame->GetClientSize().y);
  pumpFor(200);
  EXPECT_EQ(before + 200, frame->statusText->GetSize().x);
}

TEST_F(StatusLineTest, ClientAreaShowsEveryControlWhole) { expectControlsInsideClientArea(frame); }

}  // namespace

void registerWindowManagerProbe() {
  if (!std::getenv("ZELM_WM_PROBE")) return;
  testing::RegisterTest("WindowManagerProbe", "ControlsInsideTheClientArea", nullptr, nullptr,
                        __FILE__, __LINE__,
                        []() -> WindowManagerProbe* { return new WindowManagerProbe(); });
}
