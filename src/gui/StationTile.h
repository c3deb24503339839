// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONTILE_H
#define STATIONTILE_H

#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <string>

#include "StationBoard.h"

// Boards counted since the window opened or since Reset.
struct StationCounts {
  long total = 0, passed = 0, failed = 0;
  void add(bool pass) {
    ++total;
    (pass ? passed : failed) += 1;
  }
  // "100.0 %", "-" without boards.
  std::string yieldText() const;
  // Boards an hour over `seconds`; "-" before the first board.
  std::string rateText(double seconds) const;
};

// One adapter's tile: port and USB serial, chip, stage and progress, the
// serial number written, elapsed time, and the last board's result as a
// large PASS or FAIL with its reason. Every text is a label a screen reader
// reads. GUI thread only.
class StationTile : public wxPanel {
 public:
  StationTile(wxWindow* parent, const std::string& port, const std::string& serial);

  // The worker's latest state; labels change only when their text does.
  void show(const TileSnapshot& state);
  void showResult(const BoardOutcome& outcome);
  void showCounts(const StationCounts& counts, double seconds);
  void clearResult();
  void setStage(const std::string& stage);

  bool isOn() const { return onBox->GetValue(); }

  wxCheckBox* onBox;
  wxStaticText* portLabel;
  wxStaticText* chipLabel;
  wxStaticText* stageLabel;
  wxGauge* gauge;
  wxStaticText* serialLabel;
  wxStaticText* elapsedLabel;
  wxPanel* resultBox;
  wxStaticText* resultLabel;  // "PASS", "FAIL" or "-"
  wxStaticText* reasonLabel;  // the gang table's result and error
  wxStaticText* countsLabel;
  wxStaticText* yieldLabel;

 private:
  static void setText(wxStaticText* label, const wxString& text);
};

#endif
