// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RECORDINGVIEW_H
#define RECORDINGVIEW_H

#include <mutex>
#include <string>
#include <vector>

#include "JobView.h"

// A JobView that writes down every call, in order, for tests to assert.
class RecordingView : public JobView {
 public:
  struct Call {
    enum Kind { Range, Value, Clear, Append, Status, Ended } kind;
    int number = 0;    // Range, Value
    std::string text;  // Append, Status (UTF-8)
  };

  void setProgressRange(int range) override;
  void setProgressValue(int value) override;
  void clearRepport() override;
  void appendRepport(const wxString& text) override;
  void setStatus(const wxString& text) override;
  void jobEnded() override;

  std::vector<Call> calls() const;
  // The report area as the window would hold it: appends since the last clear.
  std::string repport() const;
  std::vector<std::string> appends() const;  // every append, in order
  std::vector<int> values() const;           // every gauge value, in order
  std::vector<int> ranges() const;
  std::vector<std::string> statuses() const;
  int endedCount() const;
  void reset();

 private:
  mutable std::mutex mutex;
  std::vector<Call> log;
};

#endif
