// SPDX-License-Identifier: GPL-3.0-or-later
// The window on the desktop: the icon the package installs, and the keyboard
// accelerators shown beside their menu items. Real key presses go to a
// window on a display of its own, managed by openbox, so that no other
// test's window can take the keyboard.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "PrivateDisplay.h"
#include "WindowIcon.h"
#include "WindowTest.h"
#include "ZelmIcon.h"

namespace {

std::string selfPath() {
  char path[4096];
  const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
  return got > 0 ? std::string(path, static_cast<std::size_t>(got)) : std::string();
}

bool commandExists(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct Rgb {
  int r, g, b;
};
const Rgb kBackground = {0x2a, 0x7f, 0x62};
const Rgb kArrow = {0xff, 0xd1, 0x66};

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// A point above the chip on the green ground, and one on the arrow's stem
// (too thin below 48 pixels to keep its colour), in a square icon of
// `size` pixels.
wxPoint groundAt(int size) { return wxPoint(size / 2, size * 20 / 256); }
wxPoint arrowAt(int size) { return wxPoint(size / 2, size * 110 / 256); }

// The width GTK gives the accelerator text beside a menu item's label
// (GTK is loaded in this process; its headers are not needed).
int shownAcceleratorWidth(wxMenuItem* item) {
  using Child = void* (*)(void*);
  using PreferredWidth = void (*)(void*, int*, int*);
  using AccelWidth = unsigned (*)(void*);
  const auto child = reinterpret_cast<Child>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
  const auto preferred =
      reinterpret_cast<PreferredWidth>(dlsym(RTLD_DEFAULT, "gtk_widget_get_preferred_width"));
  const auto accelWidth =
      reinterpret_cast<AccelWidth>(dlsym(RTLD_DEFAULT, "gtk_accel_label_get_accel_width"));
  if (!child || !preferred || !accelWidth) return -1;
  void* label = child(item->GetMenuItem());
  if (!label) return -1;
  int minimum = 0, natural = 0;
  preferred(label, &minimum, &natural);
  return static_cast<int>(accelWidth(label));
}

class DesktopTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    buildFrame();
  }
};

TEST_F(DesktopTest, IconIsTheInstalledSvg) {
  EXPECT_EQ(readFile(std::string(ZELM_SOURCE_DIR) + "/data/org.example.ZelmProgrammer.svg"),
            std::string(kZelmIconSvg));
}

TEST_F(DesktopTest, WindowHasTheIconAtTheUsualSizes) {
  const wxIconBundle icons = frame->GetIcons();
  ASSERT_FALSE(icons.IsEmpty());
  for (int size : {16, 32, 48, 64, 128}) {
    SCOPED_TRACE(size);
    const wxIcon icon = icons.GetIconOfExactSize(wxSize(size, size));
    ASSERT_TRUE(icon.IsOk());
    wxBitmap bitmap;
    bitmap.CopyFromIcon(icon);
    const wxImage image = bitmap.ConvertToImage();
    ASSERT_TRUE(image.IsOk());
    const wxPoint ground = groundAt(size), arrow = arrowAt(size);
    const Rgb g = {image.GetRed(ground.x, ground.y), image.GetGreen(ground.x, ground.y),
                   image.GetBlue(ground.x, ground.y)};
    const Rgb a = {image.GetRed(arrow.x, arrow.y), image.GetGreen(arrow.x, arrow.y),
                   image.GetBlue(arrow.x, arrow.y)};
    EXPECT_TRUE(near(kBackground, g)) << g.r << "," << g.g << "," << g.b;
    if (size >= 48) {
      EXPECT_TRUE(near(kArrow, a)) << a.r << "," << a.g << "," << a.b;
    }
  }
}

TEST_F(DesktopTest, AcceleratorsAreShownBesideTheirItemsOnly) {
  const struct {
    long id;
    const char* label;
    int flags;
    int key;
  } items[] = {
      {idMenuLoadFile, "Load", wxACCEL_CTRL, 'O'},
      {idMenuWriteFlash, "Write", wxACCEL_CTRL, 'P'},
      {idMenuVerifyFlash, "Verify", wxACCEL_CTRL, 'R'},
      {idMenuQuit, "Quit", wxACCEL_CTRL, 'Q'},
      {idMenuShowLogFile, "Show log file", 0, 0},
      {idMenuDumpFlash, "Dump to file", 0, 0},
      {idMenuAbout, "About", 0, 0},
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item.label);
    wxMenuItem* found = frame->GetMenuBar()->FindItem(item.id);
    ASSERT_NE(nullptr, found);
    // The label as the user reads it stays the same.
    EXPECT_EQ(item.label, utf8(found->GetItemLabelText()));
    std::unique_ptr<wxAcceleratorEntry> accel(found->GetAccel());
    const int width = shownAcceleratorWidth(found);
    ASSERT_GE(width, 0) << "GTK's accelerator label was not found";
    if (item.key) {
      ASSERT_TRUE(accel);
      EXPECT_EQ(item.flags, accel->GetFlags());
      EXPECT_EQ(item.key, accel->GetKeyCode());
      EXPECT_GT(width, 0);
    } else {
      EXPECT_FALSE(accel);
      EXPECT_EQ(0, width);
    }
  }
}

// --- real key presses, in a child process on a display of its own ---

unsigned long xidOf(wxWindow* window) {
  using GetWindow = void* (*)(void*);
  using GetXid = unsigned long (*)(void*);
  const auto gdkWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  const auto xid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
  if (!gdkWindow || !xid) return 0;
  void* w = gdkWindow(window->GetHandle());
  return w ? xid(w) : 0;
}

// Whether the window offers the window manager the icon (_NET_WM_ICON) at
// `size`, drawn from the SVG.
bool offersIcon(unsigned long window, int size, std::string& why, const std::string& display = "") {
  const std::vector<OfferedIcon> icons = offeredIcons(window, display);
  if (icons.empty()) {
    why = "no _NET_WM_ICON";
    return false;
  }
  for (const OfferedIcon& icon : icons) {
    if (icon.width != size || icon.height != size) continue;
    const wxPoint p = groundAt(size);
    const std::uint32_t argb = icon.argb[static_cast<std::size_t>(p.y * size + p.x)];
    const Rgb pixel = {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                       static_cast<int>(argb & 0xFF)};
    if (near(kBackground, pixel)) return true;
    why = "the icon's ground is another colour";
    return false;
  }
  why = "no icon of that size";
  return false;
}

class KeyboardProbe : public SimFrameTest {
 public:
  void TestBody() override;

 protected:
  void TearDown() override {
    if (frame) frame->Unbind(wxEVT_CLOSE_WINDOW, &KeyboardProbe::onClose, this);
    SimFrameTest::TearDown();
  }
  void onClose(wxCloseEvent& event) {
    ++closeAsked;
    if (event.CanVeto())
      event.Veto();
    else
      event.Skip();
  }
  int closeAsked = 0;
};

void KeyboardProbe::TestBody() {
  PrivateDisplay display;
  ASSERT_TRUE(display.attach(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  ASSERT_TRUE(pumpUntil([&] { return !display.titles().empty() && frame->IsActive(); }, 20000))
      << "openbox did not manage and focus the window";

  std::string why;
  EXPECT_TRUE(offersIcon(xidOf(frame), 48, why)) << why;

  ASSERT_NO_FATAL_FAILURE(attach());
  frame->comboBoxPort->SetFocus();
  pumpFor(200);
  wxUIActionSimulator keys;

  // Ctrl+P with nothing loaded: Write is disabled, and so is its key.
  sim->clearRecording();
  keys.Char('p', wxMOD_CONTROL);
  pumpFor(500);
  EXPECT_FALSE(frame->jobRunning());
  EXPECT_TRUE(sim->commands().empty());

  ASSERT_NO_FATAL_FAILURE(detect());
  std::vector<unsigned char> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 5 + 1);
  const std::string path = work->file("keys.bin");
  writeBytes(path, bytes);
  answerFileDialogs(path);

  keys.Char('o', wxMOD_CONTROL);
  ASSERT_TRUE(pumpUntil([&] { return utf8(frame->loadedFileName) == path; }, 10000))
      << "Ctrl+O did not reach Load";
  ASSERT_EQ(1u, dialogRequests.size());
  EXPECT_EQ("filename to load", utf8(dialogRequests[0].message));

  keys.Char('p', wxMOD_CONTROL);
  ASSERT_TRUE(pumpUntil(
      [&] {
        const std::vector<uint8_t> flash = sim->flash();
        return !frame->jobRunning() && std::equal(bytes.begin(), bytes.end(), flash.begin());
      },
      30000))
      << "Ctrl+P did not write: " << status();
  EXPECT_EQ("OK", status());

  keys.Char('r', wxMOD_CONTROL);
  ASSERT_TRUE(pumpUntil([&] { return status() == "Verify OK"; }, 30000))
      << "Ctrl+R did not verify: " << status();
  ASSERT_TRUE(waitJobEnd());

  frame->Bind(wxEVT_CLOSE_WINDOW, &KeyboardProbe::onClose, this);
  keys.Char('q', wxMOD_CONTROL);
  EXPECT_TRUE(pumpUntil([&] { return closeAsked > 0; }, 10000)) << "Ctrl+Q did not reach Quit";
}

// Registered only in the child that runs on the private display.
const bool keyboardProbeRegistered = [] {
  if (!std::getenv("ZELM_KEYS_PROBE")) return false;
  testing::RegisterTest("KeyboardProbe", "AcceleratorsReachTheirCommands", nullptr, nullptr,
                        __FILE__, __LINE__, []() -> KeyboardProbe* { return new KeyboardProbe(); });
  return true;
}();

TEST(DesktopKeys, CtrlOPRQReachLoadWriteVerifyAndQuitAndTheIconReachesTheDesktop) {
  if (!commandExists("openbox")) GTEST_SKIP() << "openbox is not installed";
  PrivateDisplay display;
  std::string why;
  ASSERT_TRUE(display.start(why)) << why;
  ScopedWorkDir work;
  writeFile(work.file("config.cfg"), "");
  ChildProcess probe;
  ASSERT_TRUE(probe.start({selfPath(), "--gtest_filter=KeyboardProbe.*"}, work.path(),
                          display.name(), work.file("probe.out"), work.file("probe.err"),
                          {"ZELM_KEYS_PROBE=1"}));
  ASSERT_TRUE(probe.waitEnd(120000)) << "the probe did not end";
  const std::string out = readFile(work.file("probe.out"));
  EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0)
      << out << readFile(work.file("probe.err"));
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

// The program itself, as the menu entry starts it: its window offers the icon.
TEST(DesktopKeys, RealProgramOffersTheIconToTheWindowManager) {
  if (!commandExists("openbox")) GTEST_SKIP() << "openbox is not installed";
  PrivateDisplay display;
  std::string why;
  ASSERT_TRUE(display.start(why)) << why;
  ScopedWorkDir work;
  writeFile(work.file("config.cfg"), "");
  ChildProcess program;
  ASSERT_TRUE(program.start({std::string(ZELM_BINARY_DIR) + "/ZelmProgrammer"}, work.path(),
                            display.name(), work.file("program.out"), work.file("program.err")));
  unsigned long window = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!window && std::chrono::steady_clock::now() < deadline) {
    // The window's title is empty.
    window = display.findWindow("");
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(0ul, window) << readFile(work.file("program.err"));
  bool offered = false;
  while (!offered && std::chrono::steady_clock::now() < deadline) {
    why.clear();
    offered = offersIcon(window, 48, why, display.name());
    if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(offered) << why;
  program.stop();
}

}  // namespace
