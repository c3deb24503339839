// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONTILE_H
#define STATIONTILE_H

#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <string>

#include "StationCounters.h"
#include "StationLayout.h"
#include "StationWorker.h"

// One adapter's tile: its slot number, port and USB serial, chip, stage and
// progress, the serial number written, elapsed time, and the last board's
// result as a large PASS, FAIL or STOPPED with its reason. The tile fits
// the size the window gives it: PASS and FAIL take at least a quarter of
// its height, and a tile too small for the detail keeps slot, port, stage
// and result, the rest in its tooltip. Every text is a label a screen
// reader reads. GUI thread only.
class StationTile : public wxPanel {
 public:
  StationTile(wxWindow* parent, int slot, const std::string& port, const std::string& serial);

  // The worker's latest state; labels change only when their text does.
  void show(const TileSnapshot& state);
  void showResult(const BoardOutcome& outcome);
  void showCounts(const StationCounts& counts);
  void clearResult();
  // Auto: the board was taken away; a PASS goes out, a FAIL stays until acknowledged.
  void boardTakenAway();
  void setStage(const std::string& stage);
  // Lays the tile out for `size`: fonts from its height, detail as it fits.
  // The window calls it before the tile is first shown.
  void fitTo(wxSize size);
  // A failed board's tile blinks until someone acknowledges it (a click).
  bool blinking() const { return blinkOn; }
  void blinkStep();
  void acknowledge();

  bool isOn() const { return onBox->GetValue(); }
  int slot() const { return slotNumber; }
  // "PASS", "FAIL", "STOPPED" or "-".
  std::string resultText() const;

  wxCheckBox* onBox;
  wxStaticText* portLabel;  // "3  pts/5  A10K2Q"
  wxStaticText* headStage;  // the stage beside the port when there is no room below
  wxStaticText* chipLabel;
  wxStaticText* stageLabel;
  wxGauge* gauge;
  wxStaticText* serialLabel;
  wxStaticText* elapsedLabel;
  wxPanel* resultBox;
  wxStaticText* resultLabel;  // "PASS", "FAIL", "STOPPED" or "-"
  wxStaticText* reasonLabel;  // the gang table's result and error
  wxStaticText* countsLabel;
  wxStaticText* yieldLabel;

 private:
  static void setText(wxStaticText* label, const wxString& text);
  void setResultColour(const wxColour& colour);
  void updateTooltip();
  void OnClick(wxMouseEvent& event);

  int slotNumber;
  int detail = 8;  // rows of detail shown
  wxSize fitted;
  wxFont passFont, stopFont;
  bool blinkOn = false, blinkPhase = false;
};

#endif
