// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordingView.h"

#include "WxStrings.h"

namespace {}  // namespace

void RecordingView::setProgressRange(int range) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Range, range, {}});
}
void RecordingView::setProgressValue(int value) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Value, value, {}});
}
void RecordingView::clearRepport() {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Clear, 0, {}});
}
void RecordingView::appendRepport(const wxString& text) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Append, 0, utf8(text)});
}
void RecordingView::setStatus(const wxString& text) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Status, 0, utf8(text)});
}
void RecordingView::jobEnded() {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back({Call::Ended, 0, {}});
}

std::vector<RecordingView::Call> RecordingView::calls() const {
  std::lock_guard<std::mutex> lock(mutex);
  return log;
}

std::string RecordingView::repport() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string text;
  for (const Call& c : log) {
    if (c.kind == Call::Clear) text.clear();
    if (c.kind == Call::Append) text += c.text;
  }
  return text;
}

std::vector<std::string> RecordingView::appends() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  for (const Call& c : log)
    if (c.kind == Call::Append) out.push_back(c.text);
  return out;
}

std::vector<int> RecordingView::values() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> out;
  for (const Call& c : log)
    if (c.kind == Call::Value) out.push_back(c.number);
  return out;
}

std::vector<int> RecordingView::ranges() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> out;
  for (const Call& c : log)
    if (c.kind == Call::Range) out.push_back(c.number);
  return out;
}

std::vector<std::string> RecordingView::statuses() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> out;
  for (const Call& c : log)
    if (c.kind == Call::Status) out.push_back(c.text);
  return out;
}

int RecordingView::endedCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const Call& c : log)
    if (c.kind == Call::Ended) ++n;
  return n;
}

void RecordingView::reset() {
  std::lock_guard<std::mutex> lock(mutex);
  log.clear();
}
