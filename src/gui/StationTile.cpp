// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationTile.h"

#include <wx/sizer.h>

#include <cstdio>

namespace {

const wxColour kPassColour(0x1b, 0x7f, 0x2a);
const wxColour kFailColour(0xc0, 0x1c, 0x28);
const wxColour kIdleColour(0x80, 0x80, 0x80);

wxString wx(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

}  // namespace

std::string StationCounts::yieldText() const {
  if (total == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%",
                100.0 * static_cast<double>(passed) / static_cast<double>(total));
  return text;
}

std::string StationCounts::rateText(double seconds) const {
  if (total == 0 || seconds <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(total) * 3600.0 / seconds);
  return text;
}

StationTile::StationTile(wxWindow* parent, const std::string& port, const std::string& serial)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
              wxBORDER_SIMPLE | wxTAB_TRAVERSAL) {
  SetName("tile " + wx(port));
  auto* box = new wxBoxSizer(wxVERTICAL);
  auto* head = new wxBoxSizer(wxHORIZONTAL);
  onBox = new wxCheckBox(this, wxID_ANY, "On");
  onBox->SetValue(true);
  const std::string name = stationShortPort(port) + (serial.empty() ? "" : "  " + serial);
  portLabel = new wxStaticText(this, wxID_ANY, wx(name));
  portLabel->SetFont(portLabel->GetFont().Bold());
  head->Add(onBox, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  head->Add(portLabel, 1, wxALIGN_CENTER_VERTICAL);
  box->Add(head, 0, wxEXPAND | wxALL, 4);

  const long fixed = wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END;
  chipLabel = new wxStaticText(this, wxID_ANY, "Chip: -", wxDefaultPosition, wxDefaultSize, fixed);
  stageLabel = new wxStaticText(this, wxID_ANY, "Idle", wxDefaultPosition, wxDefaultSize, fixed);
  gauge = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxSize(-1, 14));
  serialLabel =
      new wxStaticText(this, wxID_ANY, "Serial number: -", wxDefaultPosition, wxDefaultSize, fixed);
  elapsedLabel =
      new wxStaticText(this, wxID_ANY, "Elapsed: -", wxDefaultPosition, wxDefaultSize, fixed);
  box->Add(chipLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(stageLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(gauge, 0, wxEXPAND | wxALL, 4);
  box->Add(serialLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(elapsedLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);

  resultBox = new wxPanel(this, wxID_ANY);
  resultBox->SetBackgroundColour(kIdleColour);
  auto* resultSizer = new wxBoxSizer(wxVERTICAL);
  resultLabel = new wxStaticText(resultBox, wxID_ANY, "-", wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
  wxFont big = resultLabel->GetFont();
  big.SetPointSize(26);
  big.SetWeight(wxFONTWEIGHT_BOLD);
  resultLabel->SetFont(big);
  resultLabel->SetForegroundColour(*wxWHITE);
  resultLabel->SetBackgroundColour(kIdleColour);
  resultSizer->Add(resultLabel, 0, wxEXPAND | wxALL, 4);
  resultBox->SetSizer(resultSizer);
  box->Add(resultBox, 0, wxEXPAND | wxALL, 4);

  reasonLabel =
      new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxSize(260, 36), wxST_NO_AUTORESIZE);
  countsLabel =
      new wxStaticText(this, wxID_ANY, "0 boards", wxDefaultPosition, wxDefaultSize, fixed);
  yieldLabel = new wxStaticText(this, wxID_ANY, "yield -", wxDefaultPosition, wxDefaultSize, fixed);
  box->Add(reasonLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(countsLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 4);
  box->Add(yieldLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
  SetSizerAndFit(box);
  SetMinSize(wxSize(280, -1));
}

void StationTile::setText(wxStaticText* label, const wxString& text) {
  if (label->GetLabel() != text) label->SetLabel(text);
}

void StationTile::setStage(const std::string& stage) { setText(stageLabel, wx(stage)); }

void StationTile::show(const TileSnapshot& state) {
  setText(stageLabel, wx(state.stage.empty() ? std::string("Idle") : state.stage));
  if (!state.chip.empty() || !state.boardActive)
    setText(chipLabel, wx("Chip: " + (state.chip.empty() ? std::string("-") : "AT" + state.chip)));
  setText(serialLabel,
          wx("Serial number: " + (state.serialText.empty() ? std::string("-") : state.serialText)));
  // Whole seconds while the board runs: one label change a second, not four.
  char elapsed[32];
  if (state.boardActive)
    std::snprintf(elapsed, sizeof elapsed, "Elapsed: %.0f s", state.elapsed);
  else
    std::snprintf(elapsed, sizeof elapsed, "Elapsed: %.1f s", state.elapsed);
  setText(elapsedLabel, state.elapsed > 0 ? wxString(elapsed) : wxString("Elapsed: -"));
  int value = 0;
  if (state.total > 0)
    value = static_cast<int>(1000.0 * static_cast<double>(state.done) /
                             static_cast<double>(state.total));
  if (!state.boardActive && state.total == 0) value = 0;
  if (gauge->GetValue() != value) gauge->SetValue(value);
  if (state.boardActive && resultLabel->GetLabel() != "-") clearResult();
}

void StationTile::clearResult() {
  setText(resultLabel, "-");
  resultBox->SetBackgroundColour(kIdleColour);
  resultLabel->SetBackgroundColour(kIdleColour);
  setText(reasonLabel, "");
  resultBox->Refresh();
}

void StationTile::showResult(const BoardOutcome& outcome) {
  const wxColour colour = outcome.pass ? kPassColour : kFailColour;
  setText(resultLabel, outcome.pass ? "PASS" : "FAIL");
  resultBox->SetBackgroundColour(colour);
  resultLabel->SetBackgroundColour(colour);
  std::string reason = outcome.result;
  if (!outcome.error.empty()) reason += "  " + outcome.error;
  setText(reasonLabel, wx(reason));
  reasonLabel->SetToolTip(wx(reason));
  setText(chipLabel,
          wx("Chip: " + (outcome.chip.empty() ? std::string("-") : "AT" + outcome.chip)));
  resultBox->Refresh();
}

void StationTile::showCounts(const StationCounts& counts, double seconds) {
  setText(
      countsLabel,
      wx(std::to_string(counts.total) + (counts.total == 1 ? " board, " : " boards, ") +
         std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) + " failed"));
  setText(yieldLabel,
          wx("yield " + counts.yieldText() + ", " + counts.rateText(seconds) + " an hour"));
}
