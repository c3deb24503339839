#include "WindowJobView.h"

#include <wx/app.h>

#include <algorithm>
#include <utility>

#include "ZelmMain.h"

namespace {

// Runs of appends become one AppendText: the engine echoes ten bytes at a time.
void applyUpdates(ZelmFrame& frame, const std::vector<WindowJobView::Update>& updates) {
  wxString appended;
  const auto flush = [&] {
    if (appended.empty()) return;
    frame.textWindow->AppendText(appended);
    appended.clear();
  };

  for (const WindowJobView::Update& update : updates) {
    switch (update.kind) {
      case WindowJobView::Update::Append:
        appended += wxString(update.text);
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
      case WindowJobView::Update::Value:
        frame.processBar->SetValue(std::clamp(update.number, 0, frame.processBar->GetRange()));
        break;
      case WindowJobView::Update::Status:
        frame.setStatusLine(wxString(update.text));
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
}

void WindowJobView::detach() { shared->frame = nullptr; }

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
    wxTheApp->CallAfter([keep] { drain(*keep); });
  }
}

void WindowJobView::drain(Shared& shared) {
  std::vector<Update> updates;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    updates.swap(shared.pending);
  }
  if (shared.frame) applyUpdates(*shared.frame, updates);
}
