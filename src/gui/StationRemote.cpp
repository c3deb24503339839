// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationRemote.h"

#include <wx/checkbox.h>

#include "StationBookkeeping.h"
#include "StationEvents.h"
#include "WxStrings.h"

using nlohmann::json;

namespace {

json refusal(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace

StationRemote::StationRemote(StationFrame& frame) : frame(frame) {
  // The server's thread hands each request to the window's thread; the
  // frame drops what is still queued when it goes.
  control = std::make_unique<ControlServer>(
      *this, [this](const std::function<void()>& call) { this->frame.CallAfter(call); });
}

StationRemote::~StationRemote() { control->stop(); }

bool StationRemote::start(const ControlOptions& options, std::string& error) {
  return control->start(options, error);
}

json StationRemote::refused(const std::string& fallback) const {
  const std::string line = utf8(frame.statusText->GetLabel());
  return refusal(line.empty() ? fallback : line);
}

json StationRemote::handleRequest(const std::string& name, const json& request) {
  StationFrame& f = frame;
  if (name == "status") return status();
  // While the window waits for its boards' last exchanges to close, nothing new starts.
  if (f.closing) return refusal("The station is closing");
  if (name == "open") return open(request);
  if (name == "start" || (name == "auto" && request.value("on", true))) {
    // As Start and Auto do, while boards run too: the idle tiles start.
    return f.startBoards(name == "auto") ? json{{"ok", true}} : refused("Nothing started");
  }
  if (name == "stop" || name == "auto") {
    f.stopBoards();
    return {{"ok", true}};
  }
  if (name == "reset") {
    f.resetCounters();
    return {{"ok", true}, {"counters", countersJson(f.stationCounts)}};
  }
  if (name == "retry") {
    if (!f.retryButton->IsEnabled())
      return refusal(f.imageLoaded && !f.jobRefused ? "No tile's last board failed"
                                                    : "No job is open");
    return f.retryFailed() ? json{{"ok", true}} : refused("Nothing started");
  }
  if (name == "set") return set(request);
  if (name == "tile") return tile(request);
  return refusal("Unknown request \"" + name + "\"");
}

json StationRemote::open(const json& request) {
  StationFrame& f = frame;
  const std::string path = request.value("path", std::string());
  if (path.empty()) return refusal("No job named");
  // The operator's window opens no other job; only the supervisor's does.
  if (f.operatorOnly && !f.jobRefused)
    return refusal("The station is in operator mode: only a supervisor opens another job");
  f.remoteRequest = true;
  const bool opened = f.openJob(path);
  f.remoteRequest = false;
  if (!opened) return refused("The job was refused");
  return {{"ok", true}, {"job", path}};
}

json StationRemote::set(const json& request) {
  StationFrame& f = frame;
  struct Entry {
    const char* field;
    wxTextCtrl* text;
  };
  const Entry entries[] = {{"lot", f.lotText},
                           {"work_order", f.workOrderText},
                           {"operator", f.operatorText},
                           {"lot_size", f.lotSizeText}};
  bool any = false;
  for (const Entry& e : entries) any = any || request.contains(e.field);
  if (!any) return refusal("Set what: lot, work_order, operator or lot_size");
  // The entries are disabled while boards run: what a run reads at Start.
  if (f.anyBusy())
    return refusal("Boards are being programmed; the lot's entries change between runs");
  // All or nothing: every value is checked before any entry changes.
  std::vector<std::pair<wxTextCtrl*, std::string>> values;
  for (const Entry& e : entries) {
    if (!request.contains(e.field)) continue;
    const json& v = request[e.field];
    std::string text;
    if (std::string(e.field) == "lot_size") {
      if (!(v.is_number_integer() || v.is_number_unsigned()) || v.get<long long>() < 0 ||
          v.get<long long>() > 999999999)
        return refusal("The lot size must be a whole number of boards, 0 for no limit");
      const long long size = v.get<long long>();
      text = size == 0 ? std::string() : std::to_string(size);
    } else {
      if (!v.is_string())
        return refusal(std::string("The field \"") + e.field + "\" must be a string");
      text = v.get<std::string>();
      if (!isStationEntryText(text))
        return refusal(std::string("The field \"") + e.field +
                       "\" must be one line of text, 200 bytes or fewer");
    }
    values.emplace_back(e.text, text);
  }
  // As typed: a new lot or lot size counts its passes afresh.
  for (const auto& [text, value] : values)
    if (utf8(text->GetValue()) != value) text->SetValue(wx(value));
  f.enableCommands();
  return {{"ok", true}, {"lot", lot()}};
}

json StationRemote::tile(const json& request) {
  StationFrame& f = frame;
  if (!request.contains("slot") || !request.contains("on"))
    return refusal("A tile request needs \"slot\" and \"on\"");
  const long long slot = request["slot"].get<long long>();
  const bool on = request["on"].get<bool>();
  for (const auto& t : f.tiles) {
    if (t->worker->slotNumber() != slot) continue;
    wxCheckBox* box = t->panel->onBox;
    if (!box->IsEnabled()) return refusal("The tile's switch is disabled");
    if (box->GetValue() == on) return {{"ok", true}};
    // As a click on the switch: switched off mid-run, its board ends as Stop ends it.
    box->SetValue(on);
    wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
    click.SetEventObject(box);
    click.SetInt(on ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(click);
    return {{"ok", true}};
  }
  return refusal("No tile has slot " + std::to_string(slot));
}

// The fields zelmprog serve gives, and what the tile shows: state, result, reason.
json StationRemote::status() const {
  const StationFrame& f = frame;
  json tiles = json::array();
  for (const auto& t : f.tiles) {
    const int slot = t->worker->slotNumber();
    const std::string shown = t->panel->resultText();
    const std::string result = shown == "PASS"      ? "pass"
                               : shown == "FAIL"    ? "fail"
                               : shown == "STOPPED" ? "stopped"
                                                    : "";
    const std::string state = !t->panel->isOn()    ? "off"
                              : t->gone || t->held ? "unplugged"
                              : t->worker->busy()  ? "busy"
                                                   : "idle";
    json tile = {{"slot", slot},
                 {"port", t->worker->port()},
                 {"adapter_serial", t->worker->serial()},
                 {"on", t->panel->isOn()},
                 {"busy", t->worker->busy()},
                 {"state", state},
                 {"stage", utf8(t->panel->stageLabel->GetLabel())},
                 {"done", 0},
                 {"total", 0},
                 {"chip", ""},
                 {"serial_number", ""},
                 {"result", result},
                 {"reason", ""},
                 {"last_result", ""},
                 {"last_failed", t->lastFailed},
                 {"counters", countersJson(t->counts)}};
    const auto it = told.find(slot);
    if (it != told.end()) {
      const Told& last = it->second;
      tile["done"] = last.done;
      tile["total"] = last.total;
      if (last.ended) {
        tile["chip"] = last.outcome.chip;
        tile["serial_number"] = last.outcome.serialText;
        tile["last_result"] = last.outcome.result;
        // The reason while the tile shows the result it belongs to.
        if (!result.empty())
          tile["reason"] = last.outcome.pass ? std::string() : last.outcome.error;
      }
    }
    tiles.push_back(tile);
  }
  json job = nullptr;
  if (f.imageLoaded)
    job = {{"file", f.loaded.jobFile},
           {"image", f.loaded.imagePath},
           {"chip", f.loaded.chip},
           {"records", f.loaded.records},
           {"report", f.loaded.report},
           {"ports", f.loaded.ports},
           {"serial_numbers", f.loaded.serial.enabled},
           {"locked", f.jobLocked}};
  return {{"ok", true},
          {"job", job},
          {"running", f.anyBusy() || static_cast<bool>(f.autoJob)},
          {"auto", static_cast<bool>(f.autoJob)},
          {"operator_mode", f.operatorOnly},
          {"job_refused", f.jobRefused},
          {"tiles", tiles},
          {"counters", countersJson(f.stationCounts)},
          {"lot", lot()},
          {"message", utf8(f.statusText->GetLabel())}};
}

json StationRemote::lot() const {
  const StationFrame& f = frame;
  return {{"lot", utf8(f.lotText->GetValue())},
          {"work_order", utf8(f.workOrderText->GetValue())},
          {"operator", utf8(f.operatorText->GetValue())},
          {"lot_size", f.lotSize()},
          {"passed", f.lotPassed},
          {"complete", f.lotComplete},
          {"summary", f.lotSummaryPath}};
}

void StationRemote::boardStarted(int slot, const std::string& port) {
  Told& t = told[slot];
  t = Told();
  control->publish(boardStartedEvent(slot, port));
}

void StationRemote::stageChanged(int slot, const std::string& port, const std::string& stage,
                                 unsigned long done, unsigned long total) {
  Told& t = told[slot];
  t.stage = stage;
  t.done = done;
  t.total = total;
  control->publish(stageEvent(slot, port, stage, done, total));
}

void StationRemote::boardEnded(int slot, const std::string& port, const std::string& adapterSerial,
                               const BoardOutcome& outcome) {
  Told& t = told[slot];
  t.ended = true;
  t.outcome = outcome;
  json event = resultEvent(slot, port, adapterSerial, outcome);
  event["counters"] = countersJson(frame.stationCounts);
  control->publish(event);
}

void StationRemote::lotCompleted() {
  const StationFrame& f = frame;
  json event =
      lotCompleteEvent(utf8(f.lotText->GetValue()), utf8(f.workOrderText->GetValue()),
                       utf8(f.operatorText->GetValue()), f.lotSize(), f.lotPassed, f.stationCounts);
  event["summary"] = f.lotSummaryPath;
  control->publish(event);
}

void StationRemote::runEnded(const StationCounts& run, bool stopped) {
  control->publish(runEndedEvent(run, stopped));
}

void StationRemote::adapterChanged(bool plugged, const std::string& port,
                                   const std::string& serial) {
  control->publish(adapterEvent(plugged, port, serial));
}

void StationRemote::jobOpened(const std::string& path) {
  json event = jobOpenedEvent(path, frame.loaded);
  event["report"] = frame.loaded.report;
  control->publish(event);
}
