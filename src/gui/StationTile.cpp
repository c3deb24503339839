// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationTile.h"

#include <wx/sizer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "WxStrings.h"

namespace {

const wxColour kPassColour(0x1b, 0x7f, 0x2a);
const wxColour kFailColour(0xc0, 0x1c, 0x28);
const wxColour kStopColour(0x4a, 0x55, 0x68);
const wxColour kIdleColour(0x80, 0x80, 0x80);
const wxColour kAckColour(0xf6, 0xd3, 0x2d);

}  // namespace

StationTile::StationTile(wxWindow* parent, int slot, const std::string& port,
                         const std::string& serial)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
              wxBORDER_SIMPLE | wxTAB_TRAVERSAL),
      slotNumber(slot) {
  SetName("tile " + wx(port));
  auto* box = new wxBoxSizer(wxVERTICAL);
  auto* head = new wxBoxSizer(wxHORIZONTAL);
  // No words beside the box: the tile's width goes to the port's name.
  onBox = new wxCheckBox(this, wxID_ANY, "");
  onBox->SetName("On");
  onBox->SetToolTip("On: this tile takes part in Start and Auto");
  onBox->SetValue(true);
  // The slot number tells apart tiles of in-process ports that share a name.
  const std::string name =
      std::to_string(slot) + "  " + stationShortPort(port) + (serial.empty() ? "" : "  " + serial);
  const long fixed = wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END;
  portLabel = new wxStaticText(this, wxID_ANY, wx(name), wxDefaultPosition, wxDefaultSize, fixed);
  portLabel->SetFont(portLabel->GetFont().Bold());
  headStage = new wxStaticText(this, wxID_ANY, "Idle", wxDefaultPosition, wxDefaultSize, fixed);
  head->Add(onBox, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  head->Add(portLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  head->Add(headStage, 1, wxALIGN_CENTER_VERTICAL);
  box->Add(head, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 2);

  chipLabel = new wxStaticText(this, wxID_ANY, "Chip: -", wxDefaultPosition, wxDefaultSize, fixed);
  stageLabel = new wxStaticText(this, wxID_ANY, "Idle", wxDefaultPosition, wxDefaultSize, fixed);
  gauge = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxSize(-1, 12));
  serialLabel =
      new wxStaticText(this, wxID_ANY, "Serial number: -", wxDefaultPosition, wxDefaultSize, fixed);
  elapsedLabel =
      new wxStaticText(this, wxID_ANY, "Elapsed: -", wxDefaultPosition, wxDefaultSize, fixed);
  box->Add(chipLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(stageLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 4);
  box->Add(serialLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(elapsedLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);

  resultBox = new wxPanel(this, wxID_ANY);
  resultBox->SetBackgroundColour(kIdleColour);
  auto* resultSizer = new wxBoxSizer(wxVERTICAL);
  resultLabel = new wxStaticText(resultBox, wxID_ANY, "-", wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
  passFont = resultLabel->GetFont();
  passFont.SetPointSize(26);
  passFont.SetWeight(wxFONTWEIGHT_BOLD);
  stopFont = passFont;
  resultLabel->SetFont(passFont);
  resultLabel->SetForegroundColour(*wxWHITE);
  resultLabel->SetBackgroundColour(kIdleColour);
  resultSizer->AddStretchSpacer();
  resultSizer->Add(resultLabel, 0, wxEXPAND);
  resultSizer->AddStretchSpacer();
  resultBox->SetSizer(resultSizer);
  box->Add(resultBox, 1, wxEXPAND | wxALL, 2);

  reasonLabel = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, fixed);
  countsLabel =
      new wxStaticText(this, wxID_ANY, "0 boards", wxDefaultPosition, wxDefaultSize, fixed);
  yieldLabel = new wxStaticText(this, wxID_ANY, "yield -", wxDefaultPosition, wxDefaultSize, fixed);
  box->Add(reasonLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(countsLabel, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  box->Add(yieldLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
  SetSizer(box);
  headStage->Hide();

  // A click anywhere on the tile acknowledges a failure.
  for (wxWindow* w : std::vector<wxWindow*>{this, resultBox, resultLabel, reasonLabel, portLabel,
                                            headStage, stageLabel})
    w->Bind(wxEVT_LEFT_DOWN, &StationTile::OnClick, this);
}

void StationTile::setText(wxStaticText* label, const wxString& text) {
  if (label->GetLabel() != text) label->SetLabel(text);
}

std::string StationTile::resultText() const {
  return std::string(resultLabel->GetLabel().utf8_str());
}

void StationTile::setStage(const std::string& stage) {
  setText(stageLabel, wx(stage));
  setText(headStage, wx(stage));
}

void StationTile::fitTo(wxSize size) {
  if (size == fitted) return;
  fitted = size;
  const int line = GetCharHeight();
  const int head = std::max(onBox->GetBestSize().y, line) + 2;
  const int quarter = (size.y + 3) / 4;
  auto extentFor = [&](wxFont& font, int px, const wxString& text) {
    font.SetPixelSize(wxSize(0, px));
    wxCoord w = 0, h = 0;
    GetTextExtent(text, &w, &h, nullptr, nullptr, &font);
    return wxSize(w, h);
  };
  // The smallest size whose text is `target` high, never wider than the
  // tile. Each size measured is a font loaded, milliseconds apiece (ten
  // times that in an emulated machine), and a step-by-step search loaded a
  // hundred for a tile's first fit. Text grows in proportion to its size:
  // one measure at a reference size, once, gives the size, and the font
  // measured at it is the one shown; a step settles the rounding. Tiles of
  // one size share the answer.
  auto fontFor = [&](int target, int width, const wxString& text, wxFont& font) {
    constexpr int kReference = 100, kLeast = 6, kMost = 400;
    const std::string face = std::string(text.utf8_str()) + "|" +
                             std::string(font.GetFaceName().utf8_str()) + "|" +
                             std::to_string(font.GetNumericWeight());
    static std::map<std::string, wxSize> references;
    static std::map<std::string, std::pair<int, int>> sizes;
    const std::string key = face + "|" + std::to_string(target) + "|" + std::to_string(width);
    auto known = sizes.find(key);
    if (known != sizes.end()) {
      font.SetPixelSize(wxSize(0, known->second.first));
      return known->second.second;
    }
    auto reference = references.find(face);
    if (reference == references.end())
      reference = references.emplace(face, extentFor(font, kReference, text)).first;
    const wxSize ref(std::max(reference->second.x, 1), std::max(reference->second.y, 1));
    int px = std::min((target * kReference + ref.y - 1) / ref.y, width * kReference / ref.x);
    px = std::max(kLeast, std::min(px, kMost));
    wxSize extent = extentFor(font, px, text);
    while (extent.y < target && px < kMost) {
      const wxSize larger = extentFor(font, px + 1, text);
      if (larger.x > width) break;
      ++px;
      extent = larger;
    }
    while (extent.x > width && px > kLeast) extent = extentFor(font, --px, text);
    font.SetPixelSize(wxSize(0, px));
    // A window resized by dragging asks for many sizes: the cache stays small.
    if (sizes.size() >= 256) sizes.clear();
    sizes[key] = {px, extent.y};
    return extent.y;
  };
  // The result keeps at least a quarter of the height; the detail takes
  // what is left, the most telling first; a result box in a large tile
  // stops growing at two fifths of it.
  int room = size.y - head - 12 - (quarter + 6);
  struct Row {
    wxWindow* window;
    int height;
  };
  const Row rows[] = {{stageLabel, line},   {reasonLabel, line}, {gauge, 16},
                      {chipLabel, line},    {serialLabel, line}, {countsLabel, line},
                      {elapsedLabel, line}, {yieldLabel, line}};
  detail = 0;
  for (const Row& row : rows) {
    const bool fits = room >= row.height;
    row.window->Show(fits);
    if (fits) {
      room -= row.height;
      ++detail;
    }
  }
  // The head: the port's name as far as it fits, the stage beside it when
  // there is no row for it below and room on this one.
  const int nameWidth = portLabel->GetTextExtent(portLabel->GetLabel()).x + 2;
  const int headRoom = size.x - onBox->GetBestSize().x - 4 - 8 - 6;
  portLabel->SetMinSize(wxSize(std::max(20, std::min(nameWidth, headRoom)), -1));
  headStage->Show(!stageLabel->IsShown() && headRoom - nameWidth >= 40);
  const int target = std::max(quarter, std::min(quarter + room, size.y * 2 / 5));
  const int width = size.x - 16;
  const int passHeight = fontFor(target, width, "PASS", passFont);
  fontFor(target, width, "STOPPED", stopFont);
  resultLabel->SetFont(resultText() == "STOPPED" ? stopFont : passFont);
  resultLabel->SetMinSize(wxSize(-1, passHeight));
  resultBox->SetMinSize(wxSize(-1, passHeight + 4));
  SetMinSize(wxSize(std::min(size.x, kTileMinWidth), 10));
  Layout();
  updateTooltip();
}

void StationTile::updateTooltip() {
  // Whatever the tile has no room for, a hover away.
  const wxString tip =
      portLabel->GetLabel() + "\n" + chipLabel->GetLabel() + "\n" + stageLabel->GetLabel() + "\n" +
      serialLabel->GetLabel() + "\n" + elapsedLabel->GetLabel() +
      (reasonLabel->GetLabel().empty() ? wxString() : "\n" + reasonLabel->GetLabel()) + "\n" +
      countsLabel->GetLabel() + ", " + yieldLabel->GetLabel();
  if (GetToolTipText() != tip) {
    SetToolTip(tip);
    resultBox->SetToolTip(tip);
    resultLabel->SetToolTip(tip);
  }
}

void StationTile::show(const TileSnapshot& state) {
  setStage(state.stage.empty() ? std::string("Idle") : state.stage);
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
  if (!state.boardActive) updateTooltip();
}

void StationTile::setResultColour(const wxColour& colour) {
  if (resultBox->GetBackgroundColour() == colour) return;
  resultBox->SetBackgroundColour(colour);
  resultLabel->SetBackgroundColour(colour);
  resultLabel->SetForegroundColour(colour == kAckColour ? *wxBLACK : *wxWHITE);
  resultBox->Refresh();
}

void StationTile::clearResult() {
  blinkOn = false;
  setText(resultLabel, "-");
  resultLabel->SetFont(passFont);
  setResultColour(kIdleColour);
  setText(reasonLabel, "");
  reasonLabel->UnsetToolTip();
}

void StationTile::boardTakenAway() {
  if (resultText() == "PASS") clearResult();
}

void StationTile::showResult(const BoardOutcome& outcome) {
  const char* word = outcome.pass ? "PASS" : outcome.stopped ? "STOPPED" : "FAIL";
  const wxColour colour = outcome.pass ? kPassColour : outcome.stopped ? kStopColour : kFailColour;
  setText(resultLabel, word);
  resultLabel->SetFont(outcome.stopped ? stopFont : passFont);
  blinkOn = !outcome.pass && !outcome.stopped;
  blinkPhase = false;
  setResultColour(colour);
  std::string reason = outcome.result;
  if (!outcome.error.empty()) reason += "  " + outcome.error;
  setText(reasonLabel, wx(reason));
  reasonLabel->SetToolTip(wx(reason));
  setText(chipLabel,
          wx("Chip: " + (outcome.chip.empty() ? std::string("-") : "AT" + outcome.chip)));
  updateTooltip();
}

void StationTile::blinkStep() {
  if (!blinkOn) return;
  blinkPhase = !blinkPhase;
  setResultColour(blinkPhase ? kAckColour : kFailColour);
}

void StationTile::acknowledge() {
  if (!blinkOn) return;
  blinkOn = false;
  setResultColour(resultText() == "FAIL" ? kFailColour : resultBox->GetBackgroundColour());
}

void StationTile::OnClick(wxMouseEvent& event) {
  acknowledge();
  event.Skip();
}

void StationTile::showCounts(const StationCounts& counts) {
  setText(
      countsLabel,
      wx(std::to_string(counts.total) + (counts.total == 1 ? " board, " : " boards, ") +
         std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) + " failed" +
         (counts.stopped ? ", " + std::to_string(counts.stopped) + " stopped" : std::string())));
  setText(yieldLabel, wx("yield " + counts.yieldText() + ", " + counts.rateText() + " an hour"));
}
