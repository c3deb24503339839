// SPDX-License-Identifier: GPL-3.0-or-later
// Window benchmarks, run under Xvfb:
//   --write    the CPU a paced 8 KiB write costs the whole program when it is
//              started from the window's "&Write" handler (report-area echo and
//              gauge included), against the job's wall time;
//   --listing  the time the viewer takes to fill with a 64 KiB file's hex listing.
#include <time.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "BenchSupport.h"
#include "FileListing.h"
#include "ZelmMain.h"

namespace {

constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0x89552;
constexpr double kWriteCpuTarget = 0.05;
constexpr std::size_t kListingSize = 0x10000;
constexpr uint32_t kListingSeed = 0x11571;
constexpr int kListingRuns = 7;
constexpr double kListingTarget = 0.25;

// Shared by the normal result and the early exits, so each outcome is reported under one name.
const char* const kWriteName = "window CPU, paced 8 KiB write: CPU / wall";

// Runs an event loop until `done` holds. It is asked whenever the loop goes
// idle, which it does after every batch of events, and by a slow timer for
// the time-out: a fast polling timer would cost more CPU than it measures.
bool runLoopUntil(const std::function<bool()>& done, double timeoutSeconds, int timerMs = 500) {
  wxGUIEventLoop loop;
  const double giveUp = bench::wallSeconds() + timeoutSeconds;
  bool met = false;
  // Called from both the idle handler and the timer. Once the condition has held, later events
  // return at once and do not ask it again while the loop winds down.
  const auto check = [&] {
    if (met) return;
    if (done()) {
      met = true;
      loop.Exit();
    } else if (bench::wallSeconds() > giveUp) {
      loop.Exit();
    }
  };
  // Skip() passes the event on, so that wxWidgets still does its own idle work, such as deleting
  // destroyed windows.
  const auto onIdle = [&](wxIdleEvent& event) {
    check();
    event.Skip();
  };
  // The handler refers to this function's locals, so it must be unbound before returning. Unbind()
  // finds a functor by its identity, which is why the lambda is kept in a named variable.
  wxTheApp->Bind(wxEVT_IDLE, onIdle);
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { check(); });
  timer.Start(timerMs);
  loop.Run();
  timer.Stop();
  wxTheApp->Unbind(wxEVT_IDLE, onIdle);
  return met;
}

// CPU time of the calling thread.
double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The timer runs at a quarter of the requested time, since a quiet window may have no idle events
// to end the wait: 0.3 s gives 75 ms, where the default 500 ms would overshoot. The lower bound of
// 1 keeps very short waits from asking for a zero interval.
void runLoopFor(double seconds) {
  const double until = bench::wallSeconds() + seconds;
  runLoopUntil([&] { return bench::wallSeconds() >= until; }, seconds + 1,
               std::max(1, static_cast<int>(seconds * 1000 / 4)));
}

// Drives the window by calling its handlers directly, in the order a user would trigger them, and
// measures only from the write handler to the end of the job. If the simulator does not start, a
// failed result is printed and no window is created.
void benchWrite(const std::string& simProgram) {
  ScopedWorkDir work;
  writeBytes(work.file("config.cfg"), {});
  std::vector<unsigned char> image = randomBytes(kImageSize, kImageSeed);
  const std::string imagePath = work.file("image.bin");
  writeBytes(imagePath, image);

  SimProgram sim;
  std::string error;
  if (!sim.startProgram(simProgram, {"--chip", "89S52", "--paced"}, {}, &error)) {
    std::printf("%s\n", error.c_str());
    bench::printResult(kWriteName, "not run", "<= 0.05", false);
    return;
  }

  ZelmFrame* frame = new ZelmFrame(nullptr, -1);
  frame->Show();
  runLoopFor(0.3);

  // As a user would: type the port and press Enter, detect, load the image.
  wxCommandEvent none;
  frame->comboBoxPort->SetValue(wxString::FromUTF8(sim.portName()));
  // The handler is called without a real key press, so the event is given the control's id and
  // text by hand.
  wxCommandEvent enter(wxEVT_TEXT_ENTER, frame->comboBoxPort->GetId());
  enter.SetString(frame->comboBoxPort->GetValue());
  frame->OnComboBoxPortChange(enter);
  frame->OnClickDetect(none);
  const wxString detected = frame->statusText->GetLabel();
  // Replaces the file dialog with a function that returns the image's path, so no modal dialog
  // waits for a user.
  frame->fileDialog = [&](const FileDialogRequest&) {
    wxArrayString paths;
    paths.Add(wxString::FromUTF8(imagePath));
    return paths;
  };
  frame->OnMenuLoadFile(none);
  runLoopFor(0.3);
  std::printf("before the write: \"%s\", %s\n", static_cast<const char*>(detected.utf8_str()),
              static_cast<const char*>(frame->loadedFileNameText->GetLabel().utf8_str()));

  // The wall clock is read last here and first after the loop, so the CPU readings fall outside
  // the wall interval. The handler itself is inside it, as its work belongs to the cost of the
  // write.
  const double cpu0 = bench::cpuSeconds();
  const double gui0 = threadCpuSeconds();
  const double wall0 = bench::wallSeconds();
  frame->OnMenuWriteFlash(none);
  // The job runs while this loop handles the window's events; after 300 s the benchmark gives up
  // and the result fails.
  const bool ended = runLoopUntil([&] { return !frame->jobRunning(); }, 300);
  const double wall = bench::wallSeconds() - wall0;
  const double cpu = bench::cpuSeconds() - cpu0;
  const double gui = threadCpuSeconds() - gui0;

  // The window is queried only after all clocks are read, so these calls add nothing to the
  // measurement.
  const wxString status = frame->statusText->GetLabel();
  const long echoed = static_cast<long>(frame->textWindow->GetLastPosition());
  std::printf("after the write: \"%s\", report area %ld characters, gauge at %d\n",
              static_cast<const char*>(status.utf8_str()), echoed, frame->processBar->GetValue());
  std::printf("job %.2f s, CPU %.3f s: GUI thread %.3f s, job thread and the rest %.3f s\n", wall,
              cpu, gui, cpu - gui);
  // "%02X " per byte: three characters each.
  const bool done = ended && status.EndsWith("OK") && echoed >= static_cast<long>(3 * kImageSize);
  // Says why a result failed even if its ratio is within the target: a time-out is told apart from
  // a job that ended with another status or with fewer than 3 * 8192 = 24576 characters echoed.
  const std::string note = !ended  ? " (job did not end)"
                           : !done ? " (job did not end \"OK\" with the whole echo)"
                                   : "";
  const double ratio = wall > 0 ? cpu / wall : 0;
  bench::printResult(kWriteName,
                     bench::format("%.4f (%.3f s / %.2f s)%s", ratio, cpu, wall, note.c_str()),
                     "<= 0.05", done && ratio <= kWriteCpuTarget);

  // The window goes first, and the loop gives its deferred deletion time to happen; the simulator
  // is stopped only afterwards.
  frame->Destroy();
  runLoopFor(0.2);
  sim.stop();
}

// Each run builds a new dialog and text control, so no fill profits from text left by the one
// before. Two times are kept per run, both from the same start: until the text is set, and until
// the dialog has been shown and updated.
void benchListing() {
  const std::vector<unsigned char> bytes = randomBytes(kListingSize, kListingSeed);
  wxFrame* parent = new wxFrame(nullptr, wxID_ANY, "ZelmProgrammer");
  parent->Show();
  runLoopFor(0.2);

  std::vector<double> fills, painted;
  std::size_t length = 0;
  for (int run = 0; run < kListingRuns; ++run) {
    // As the viewer does it: filled once, before it is shown.
    wxDialog* dialog = new wxDialog(parent, wxID_ANY, "Dialog", wxDefaultPosition, wxSize(600, 500),
                                    wxDEFAULT_DIALOG_STYLE);
    wxTextCtrl* view = new wxTextCtrl(dialog, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxSize(600, 500), wxTE_MULTILINE);
    // Creating the controls is left out of the time, but building the listing text is included.
    const double t0 = bench::wallSeconds();
    const wxString listing = hexListing(bytes.data(), bytes.size());
    view->SetValue(listing);
    const double t1 = bench::wallSeconds();
    dialog->Show();
    // Update() paints pending areas at once instead of waiting for the event loop, so the second
    // time can include painting.
    dialog->Update();
    const double t2 = bench::wallSeconds();
    fills.push_back(t1 - t0);
    painted.push_back(t2 - t0);
    length = static_cast<std::size_t>(view->GetLastPosition());
    // Lets the deferred deletion happen between runs, so that dialogs do not pile up and slow the
    // later ones.
    dialog->Destroy();
    runLoopFor(0.1);
  }
  parent->Destroy();
  runLoopFor(0.1);

  const double median = bench::median(fills);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "%zu-byte file, listing of %zu characters, %d runs: fill median %.1f ms, worst"
      " %.1f ms; shown and painted median %.1f ms\n",
      bytes.size(), length, kListingRuns, median * 1000, bench::maximum(fills) * 1000,
      bench::median(painted) * 1000);
  // The median decides, so one slow run among the seven cannot fail the benchmark; the worst is
  // only shown. An empty control fails whatever its time.
  bench::printResult(bench::format("viewer fill, 64 KiB hex listing (%ld cores)", cores),
                     bench::format("%.3f s median (worst %.3f s)", median, bench::maximum(fills)),
                     "<= 0.25 s", length > 0 && median <= kListingTarget);
}

}  // namespace

int main(int argc, char** argv) {
  bool write = false, listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0) write = true;
    if (std::strcmp(argv[i], "--listing") == 0) listing = true;
  }
  // With neither option given, both benchmarks run; giving one leaves the other out.
  if (!write && !listing) write = listing = true;
  const std::string simProgram = bench::simProgram(argc, argv);

  // wxWidgets sees no options of ours.
  int wxArgc = 1;
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, argv)) {
    std::printf("no display: run under xvfb-run\n");
    if (write) bench::printResult(kWriteName, "no display", "<= 0.05", false);
    if (listing)
      bench::printResult("viewer fill, 64 KiB hex listing", "no display", "<= 0.25 s", false);
    return 0;
  }
  wxTheApp->CallOnInit();
  // Each benchmark destroys its own top-level window, and the next still needs the application
  // running afterwards.
  wxTheApp->SetExitOnFrameDelete(false);

  if (write) benchWrite(simProgram);
  if (listing) benchListing();

  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
