// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationTest.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/weakref.h>

#include <cstdlib>

#include "WindowTest.h"

std::vector<unsigned char> patternBytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
  return bytes;
}

std::vector<std::string> lastOf(const zelmsim::AdapterSim& sim, std::size_t n) {
  const std::vector<std::string> all = sim.commands();
  if (all.size() <= n) return all;
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

void StationTest::SetUp() {
  work = std::make_unique<ScopedWorkDir>();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  hadXdg = xdg != nullptr;
  if (xdg) previousXdg = xdg;
  setenv("XDG_DATA_HOME", work->file("data").c_str(), 1);
}

void StationTest::TearDown() {
  if (frame) close();
  sims.clear();
  if (hadXdg)
    setenv("XDG_DATA_HOME", previousXdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  work.reset();
}

void StationTest::build(const std::string& jobFile) {
  frame = new StationFrame(nullptr, jobFile);
  frame->Show();
}

void StationTest::close() {
  wxWeakRef<StationFrame> closing(frame);
  frame = nullptr;
  closing->Close(false);
  EXPECT_TRUE(pumpUntil([&] { return !closing; }, 120000)) << "the window never went";
  pumpFor(50);
}

zelmsim::AdapterSim& StationTest::addPty(bool paced) {
  sims.push_back(std::make_unique<zelmsim::AdapterSim>());
  zelmsim::AdapterSim& sim = *sims.back();
  EXPECT_TRUE(sim.start());
  sim.setPaced(paced);
  EXPECT_TRUE(frame->addPort(sim.slavePath()));
  return sim;
}

std::vector<unsigned char> StationTest::loadImage(std::size_t size) {
  const std::vector<unsigned char> image = patternBytes(size);
  writeBytes(work->file("fw.bin"), image);
  EXPECT_TRUE(frame->loadImage(work->file("fw.bin"))) << label(frame->statusText);
  return image;
}

void StationTest::click(wxButton* button) {
  ASSERT_TRUE(button->IsEnabled()) << utf8(button->GetLabel());
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
  EXPECT_THAT(label(frame->statusText), testing::Not(testing::HasSubstr("records database")));
}

bool StationTest::waitIdle(int guardMs) {
  const bool idle = pumpUntil([&] { return !frame->anyBusy(); }, guardMs);
  // The last ends are picked up on the window's next tick.
  pumpFor(400);
  return idle;
}

std::string StationTest::label(wxStaticText* text) const { return utf8(text->GetLabel()); }
std::string StationTest::result(std::size_t tile) const {
  return label(frame->tile(tile)->resultLabel);
}
std::string StationTest::reason(std::size_t tile) const {
  return label(frame->tile(tile)->reasonLabel);
}

SimProcess::~SimProcess() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool SimProcess::start(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {ZELM_BINARY_DIR "/zelm-adapter-sim"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  // "pts/N /dev/pts/N"
  std::string line;
  char c;
  while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  path = line.substr(space + 1);
  return !path.empty();
}

void SimProcess::signal(int sig) {
  if (pid > 0) kill(pid, sig);
}
