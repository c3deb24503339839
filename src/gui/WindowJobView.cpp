// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowJobView.h"

#include <wx/app.h>

#include <algorithm>
#include <utility>

#include "ZelmMain.h"

namespace {

// Appends and gauge values of one batch reach the widgets as one AppendText and
// one SetValue: every widget call costs GTK a layout and a redraw.
void applyUpdates(ZelmFrame& frame, const std::vector<WindowJobView::Update>& updates) {
  wxString appended;
  bool valuePending = false;
  int value = 0;
  const auto flush = [&] {
    if (!appended.empty()) frame.textWindow->AppendText(appended);
    appended.clear();
    if (valuePending)
      frame.processBar->SetValue(std::clamp(value, 0, frame.processBar->GetRange()));
    valuePending = false;
  };

  for (const WindowJobView::Update& update : updates) {
    switch (update.kind) {
      case WindowJobView::Update::Append:
        appended += wxString(update.text);
        continue;
      case WindowJobView::Update::Value:
        value = update.number;
        valuePending = true;
        continue;
      case WindowJobView::Update::Clear:
        appended.clear();
        frame.textWindow->Clear();
        continue;
      default:
        break;
    }
    flush();
    switch (update.kind) {
      case WindowJobView::Update::Range: {
        // A zero range would make every value invalid for the gauge.
        const int range = std::max(1, update.number);
        frame.processBar->SetRange(range);
        frame.processBar->SetValue(std::min(frame.processBar->GetValue(), range));
        break;
      }
      case WindowJobView::Update::Status:
        frame.jobStatus(wxString(update.text));
        break;
      case WindowJobView::Update::Ended:
        frame.jobFinished();
        break;
      default:
        break;
    }
  }
  flush();
}

}  // namespace

WindowJobView::WindowJobView(ZelmFrame* frame) : shared(std::make_shared<Shared>()) {
  shared->frame = frame;
  shared->timer = &timer;
  std::weak_ptr<Shared> weak = shared;
  timer.Bind(wxEVT_TIMER, [weak](wxTimerEvent&) {
    if (std::shared_ptr<Shared> keep = weak.lock()) drain(*keep);
  });
}

WindowJobView::~WindowJobView() { detach(); }

void WindowJobView::detach() {
  timer.Stop();
  shared->frame = nullptr;
  shared->timer = nullptr;
}

void WindowJobView::setProgressRange(int range) { post({Update::Range, range, {}}); }
void WindowJobView::setProgressValue(int value) { post({Update::Value, value, {}}); }
void WindowJobView::clearRepport() { post({Update::Clear, 0, {}}); }
void WindowJobView::appendRepport(const wxString& text) {
  post({Update::Append, 0, text.ToStdWstring()});
}
void WindowJobView::setStatus(const wxString& text) {
  post({Update::Status, 0, text.ToStdWstring()});
}
void WindowJobView::jobEnded() { post({Update::Ended, 0, {}}); }

void WindowJobView::post(Update update) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    wasEmpty = shared->pending.empty();
    shared->pending.push_back(std::move(update));
  }
  // One drain per batch: whatever arrives before it runs goes with it.
  if (wasEmpty && wxTheApp) {
    std::shared_ptr<Shared> keep = shared;
    wxTheApp->CallAfter([keep] { drainSoon(*keep); });
  }
}

void WindowJobView::drainSoon(Shared& shared) {
  if (!shared.frame || !shared.timer) return;
  // At most a few updates a second: a 9600-baud job reports every ~70 ms, and
  // each widget update costs more than the eye gains from it.
  const auto sinceLast = std::chrono::steady_clock::now() - shared.lastDrain;
  if (sinceLast < kMinDrainInterval) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kMinDrainInterval - sinceLast);
    if (!shared.timer->IsRunning()) shared.timer->StartOnce(static_cast<int>(wait.count()));
    return;
  }
  drain(shared);
}

void WindowJobView::drain(Shared& shared) {
  std::vector<Update> updates;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    updates.swap(shared.pending);
  }
  shared.lastDrain = std::chrono::steady_clock::now();
  if (shared.frame) applyUpdates(*shared.frame, updates);
}
