// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WINDOWJOBVIEW_H
#define WINDOWJOBVIEW_H

#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JobView.h"
#include "ZelmThread.h"

class ZelmFrame;

// The window's side of a job: every call, made on the job thread, is queued
// and applied to the frame's widgets on the GUI thread, in order. Nothing here
// touches a widget on the calling thread.
class WindowJobView : public JobView {
 public:
  explicit WindowJobView(ZelmFrame* frame);
  ~WindowJobView() override;

  // From now on queued calls are dropped (GUI thread; the frame is going).
  void detach();

  void setProgressRange(int range) override;
  void setProgressValue(int value) override;
  void clearRepport() override;
  void appendRepport(const wxString& text) override;
  void setStatus(const wxString& text) override;
  void jobEnded() override;

  struct Update {
    enum Kind { Range, Value, Clear, Append, Status, Ended } kind;
    int number = 0;
    // A deep copy: wxString's buffers are shared without atomic counts.
    std::wstring text;
  };

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Update> pending;
    // Read and cleared on the GUI thread only.
    ZelmFrame* frame = nullptr;
    wxTimer* timer = nullptr;
    // Steady time of the last drain: a clock step must not stall the window.
    std::chrono::steady_clock::time_point lastDrain;
  };

  static constexpr std::chrono::milliseconds kMinDrainInterval{200};

  void post(Update update);
  // Applies the queue now, or arms the timer when the last drain was too recent.
  static void drainSoon(Shared& shared);
  static void drain(Shared& shared);

  std::shared_ptr<Shared> shared;
  // Delays a drain that would come too soon after the last one (GUI thread).
  wxTimer timer;
};

// What a job thread borrows from the window. It must outlive every job, so a
// window that goes while a job still runs leaves it behind.
struct JobChannel {
  explicit JobChannel(ZelmFrame* frame) : view(frame) {}
  WindowJobView view;
  JobGate gate;
};

#endif
