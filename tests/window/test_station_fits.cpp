// SPDX-License-Identifier: GPL-3.0-or-later
// The station window on the screens a line has, under openbox: at 1024x768
// and 1920x1080 with 8, 32 and 64 tiles, every control is inside the screen,
// no two controls overlap, no label is wider than its place, every tile is
// in sight without scrolling and its PASS takes a quarter of its height.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ImageChecksums.h"
#include "PrivateDisplay.h"
#include "StationTest.h"
#include "WindowTest.h"

namespace {

std::string selfPath() {
  char path[4096];
  const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
  return got > 0 ? std::string(path, static_cast<std::size_t>(got)) : std::string();
}

wxRect screenRect(wxWindow* w) { return wxRect(w->GetScreenPosition(), w->GetSize()); }

std::string describe(wxWindow* w) {
  const wxString text =
      wxString(w->GetClassInfo()->GetClassName()) + " '" + w->GetLabel() + "' " + w->GetName();
  const wxRect r = screenRect(w);
  return utf8(text) + " at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
         std::to_string(r.width) + "x" + std::to_string(r.height);
}

// Every control shown: inside `screen`, apart from its shown siblings, and a
// label that is not cut with an ellipsis as wide as its text.
void expectLaidOut(wxWindow* parent, const wxRect& screen, int& controls) {
  std::vector<wxWindow*> shown;
  for (wxWindow* child : parent->GetChildren())
    if (child->IsShown() && !child->IsTopLevel()) shown.push_back(child);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    wxWindow* w = shown[i];
    ++controls;
    const wxRect r = screenRect(w);
    EXPECT_TRUE(screen.Contains(r)) << describe(w);
    EXPECT_GT(r.width, 0) << describe(w);
    for (std::size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_FALSE(r.Intersects(screenRect(shown[j])))
          << describe(w) << " overlaps " << describe(shown[j]);
    auto* text = dynamic_cast<wxStaticText*>(w);
    if (text && !text->HasFlag(wxST_ELLIPSIZE_END) && !text->HasFlag(wxST_ELLIPSIZE_MIDDLE) &&
        !text->HasFlag(wxST_ELLIPSIZE_START) && !text->HasFlag(wxST_NO_AUTORESIZE)) {
      EXPECT_LE(text->GetTextExtent(text->GetLabel()).x, r.width + 1) << describe(w);
    }
    expectLaidOut(w, screen, controls);
  }
}

// In a child process on the private display: the window as openbox frames it.
class StationFitsProbe : public StationTest {
 public:
  void TestBody() override;
};

void StationFitsProbe::TestBody() {
  const int count = std::atoi(std::getenv("ZELM_STATION_TILES"));
  PrivateDisplay display;
  ASSERT_TRUE(display.attach(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  // The tiles are there before the window's first size is chosen, as an
  // adapter list or a job's ports put them.
  std::string ports;
  for (int i = 0; i < count; ++i) ports += std::string(i ? ", " : "") + "\"sim:89S52\"";
  const auto image = patternBytes(256);
  writeBytes(work->file("fw.bin"), image);
  const FileSha256 sum = fileSha256(work->file("fw.bin"));
  writeFile(work->file("job.toml"), "image = \"fw.bin\"\nimage_sha256 = \"" + sum.hex +
                                        "\"\nrecords = \"r.sqlite\"\nports = [" + ports + "]\n");
  build(work->file("job.toml"));
  ASSERT_EQ(frame->tileCount(), static_cast<std::size_t>(count));
  ASSERT_TRUE(pumpUntil([&] { return !display.titles().empty(); }, 20000));
  wxSize last = frame->GetSize();
  auto since = std::chrono::steady_clock::now();
  pumpUntil(
      [&] {
        if (frame->GetSize() != last) {
          last = frame->GetSize();
          since = std::chrono::steady_clock::now();
        }
        return frame->IsShownOnScreen() &&
               std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500);
      },
      20000);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  pumpFor(300);

  const wxRect screen = wxDisplay(0u).GetGeometry();
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // The client area (a maximised frame's outer rectangle reaches past the
    // screen by its invisible border).
    const wxRect outer(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
    std::printf("%s: screen %dx%d, frame %dx%d at %d,%d\n", when, screen.width, screen.height,
                outer.width, outer.height, outer.x, outer.y);
    EXPECT_TRUE(screen.Contains(outer))
        << outer.x << "," << outer.y << " " << outer.width << "x" << outer.height;
    int controls = 0;
    expectLaidOut(frame, screen, controls);
    // Every tile in sight, none scrolled away.
    const wxRect area = screenRect(frame->tileArea);
    int smallest = 1 << 30;
    for (std::size_t i = 0; i < frame->tileCount(); ++i) {
      StationTile* tile = frame->tile(i);
      EXPECT_TRUE(area.Contains(screenRect(tile))) << describe(tile);
      EXPECT_EQ(tile->resultText(), "PASS");
      // Measured as drawn: the label's font, its text.
      const int text = tile->resultLabel->GetTextExtent("PASS").y;
      const int height = tile->GetSize().y;
      EXPECT_GE(4 * text, height) << "tile " << i << ": PASS " << text << " px of " << height;
      smallest = std::min(smallest, text);
      EXPECT_TRUE(tile->portLabel->IsShown());
      EXPECT_THAT(utf8(tile->portLabel->GetLabel()),
                  testing::StartsWith(std::to_string(tile->slot()) + "  sim:89S52"));
    }
    std::printf("%s: %zu tiles of %dx%d, PASS %d px high, %d controls\n", when, frame->tileCount(),
                frame->tile(0)->GetSize().x, frame->tile(0)->GetSize().y, smallest, controls);
    // The image's figures whole.
    const wxString figures = frame->imageInfo->GetLabel();
    EXPECT_LE(frame->imageInfo->GetTextExtent(figures).x, frame->imageInfo->GetSize().x + 1);
  };
  check("default size");
  frame->Maximize();
  pumpFor(1500);
  check("maximised");
}

const char* const kSizes[] = {"1024x768", "1920x1080"};
const int kCounts[] = {8, 32, 64};

class StationFits : public testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(StationFits, EveryControlInsideTheScreenAndEveryTileInSight) {
  if (std::system("command -v openbox >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "openbox is not installed";
  const std::string size = std::get<0>(GetParam());
  const int count = std::get<1>(GetParam());
  PrivateDisplay display;
  std::string why;
  ASSERT_TRUE(display.start(why, size)) << why;
  ScopedWorkDir work;
  writeFile(work.file("config.cfg"), "");
  ChildProcess probe;
  ASSERT_TRUE(probe.start({selfPath(), "--gtest_filter=StationFitsProbe.*"}, work.path(),
                          display.name(), work.file("probe.out"), work.file("probe.err"),
                          {"ZELM_STATION_PROBE=1", "ZELM_STATION_TILES=" + std::to_string(count)}));
  ASSERT_TRUE(probe.waitEnd(180000)) << "the probe did not end";
  const std::string out = readFile(work.file("probe.out"));
  const std::string err = readFile(work.file("probe.err"));
  EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0) << out << err;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
  EXPECT_EQ(std::string::npos, err.find("-CRITICAL")) << err;
  for (std::size_t at = out.find("default size:") - 1; at != std::string::npos;
       at = out.find("\n", at + 1)) {
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    if (line.find(" tiles of ") != std::string::npos || line.find("screen ") != std::string::npos)
      std::printf("%s %d tiles: %s\n", size.c_str(), count, line.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, StationFits,
                         testing::Combine(testing::ValuesIn(kSizes), testing::ValuesIn(kCounts)),
                         [](const testing::TestParamInfo<std::tuple<const char*, int>>& info) {
                           std::string name = std::get<0>(info.param);
                           name[name.find('x')] = '_';
                           return "Screen" + name + "Tiles" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Only in the child that the test above starts.
const bool kProbeRegistered = [] {
  if (!std::getenv("ZELM_STATION_PROBE")) return false;
  testing::RegisterTest("StationFitsProbe", "LaidOut", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> StationTest* { return new StationFitsProbe(); });
  return true;
}();

}  // namespace
