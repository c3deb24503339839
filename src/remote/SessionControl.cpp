// SPDX-License-Identifier: GPL-3.0-or-later
#include "SessionControl.h"

#include "StationBookkeeping.h"
#include "StationEvents.h"

using nlohmann::json;

namespace {

json refusal(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }
json done(const std::string& reason, bool ok) { return ok ? json{{"ok", true}} : refusal(reason); }

}  // namespace

SessionControl::SessionControl(Publish publish, Log log)
    : publish(std::move(publish)), log(std::move(log)), station(events()) {}

SessionListener SessionControl::events() {
  SessionListener l;
  l.log = [this](const std::string& text) {
    if (log) log(text);
  };
  l.boardStarted = [this](const SessionTile& t) {
    publish(boardStartedEvent(t.worker->slotNumber(), t.worker->port()));
  };
  l.stage = [this](const SessionTile& t) {
    publish(stageEvent(t.worker->slotNumber(), t.worker->port(), t.last.stage, t.last.done,
                       t.last.total));
  };
  l.result = [this](const SessionTile& t, const BoardOutcome& outcome) {
    json event = resultEvent(t.worker->slotNumber(), t.worker->port(), t.worker->serial(), outcome);
    event["counters"] = countersJson(station.counts());
    publish(event);
    if (log)
      log("slot " + std::to_string(t.worker->slotNumber()) + " " + t.worker->port() + ": " +
          outcome.result + (outcome.serialText.empty() ? "" : " serial " + outcome.serialText) +
          (outcome.error.empty() ? "" : ": " + outcome.error));
  };
  l.lotComplete = [this] {
    json event = lotCompleteEvent(station.lot(), station.workOrder(), station.operatorName(),
                                  station.lotSize(), station.lotPassed(), station.counts());
    event["summary"] = station.lotSummaryPath();
    publish(event);
  };
  l.runEnded = [this](const StationCounts& run, bool stopped) {
    publish(runEndedEvent(run, stopped));
  };
  l.jobOpened = [this](const std::string& file) {
    json event = jobOpenedEvent(file, station.job());
    event["report"] = station.reportPath();
    publish(event);
  };
  l.adapter = [this](bool plugged, const std::string& port, const std::string& serial) {
    publish(adapterEvent(plugged, port, serial));
  };
  return l;
}

json SessionControl::status() const {
  json tiles = json::array();
  for (const auto& t : station.tiles()) {
    tiles.push_back({{"slot", t->worker->slotNumber()},
                     {"port", t->worker->port()},
                     {"adapter_serial", t->worker->serial()},
                     {"on", t->on},
                     {"busy", t->worker->busy()},
                     {"stage", t->last.stage},
                     {"done", t->last.done},
                     {"total", t->last.total},
                     {"chip", t->last.chip},
                     {"serial_number", t->last.serialText},
                     {"last_result", t->lastResult},
                     {"last_failed", t->lastFailed},
                     {"counters", countersJson(t->counts)}});
  }
  const StationJob& job = station.job();
  return {{"ok", true},
          {"job", station.jobOpen() ? json{{"file", station.jobPath()},
                                           {"image", job.imagePath},
                                           {"chip", job.chip},
                                           {"records", job.records},
                                           {"report", station.reportPath()},
                                           {"ports", job.ports},
                                           {"serial_numbers", job.serial.enabled}}
                                    : json(nullptr)},
          {"running", station.running()},
          {"auto", station.autoOn()},
          {"tiles", tiles},
          {"counters", countersJson(station.counts())},
          {"lot",
           {{"lot", station.lot()},
            {"work_order", station.workOrder()},
            {"operator", station.operatorName()},
            {"lot_size", station.lotSize()},
            {"passed", station.lotPassed()},
            {"complete", station.lotComplete()},
            {"summary", station.lotSummaryPath()}}},
          {"message", station.lastStatus()}};
}

json SessionControl::handleRequest(const std::string& name, const json& request) {
  std::string error;
  if (name == "status") return status();
  if (name == "open") {
    // The server put the checked path here; a request never names a path itself.
    const auto path = request.find("path");
    if (path == request.end() || !path->is_string()) return refusal("No job named");
    const bool opened = station.openJob(path->get<std::string>(), error);
    if (!opened && log) log(error);
    return done(error, opened);
  }
  if (name == "start") return done(error, station.start(false, error));
  if (name == "auto") {
    const auto on = request.find("on");
    if (on == request.end() || on->get<bool>()) return done(error, station.start(true, error));
    station.stop();
    return {{"ok", true}};
  }
  if (name == "stop") {
    station.stop();
    return {{"ok", true}};
  }
  if (name == "reset") {
    station.reset();
    return {{"ok", true}, {"counters", countersJson(station.counts())}};
  }
  if (name == "retry") return done(error, station.retryFailed(error));
  if (name == "tile") {
    const auto slot = request.find("slot");
    const auto on = request.find("on");
    if (slot == request.end() || on == request.end())
      return refusal("tile needs \"slot\" and \"on\"");
    const long long n = slot->get<long long>();
    if (n < 1 || n > 1000000) return refusal("No tile " + std::to_string(n));
    return done(error, station.setTile(static_cast<int>(n), on->get<bool>(), error));
  }
  if (name == "set") {
    // All or nothing: checked before any entry changes.
    if (station.anyBusy() || station.autoOn())
      return refusal("Stop the boards before changing the lot's entries");
    const auto size = request.find("lot_size");
    if (size != request.end() && (size->get<long long>() < 0 || size->get<long long>() > 999999999))
      return refusal("The lot size must be a whole number of boards, 0 for no limit");
    for (const char* field : {"lot", "work_order", "operator"}) {
      const auto v = request.find(field);
      if (v != request.end() && !isStationEntryText(v->get<std::string>()))
        return refusal(std::string("The field \"") + field +
                       "\" must be one line of text, 200 bytes or fewer");
    }
    bool ok = true;
    if (request.contains("lot")) ok = ok && station.setLot(request["lot"], error);
    if (request.contains("work_order"))
      ok = ok && station.setWorkOrder(request["work_order"], error);
    if (request.contains("operator")) ok = ok && station.setOperator(request["operator"], error);
    if (size != request.end())
      ok = ok && station.setLotSize(static_cast<long>(size->get<long long>()), error);
    if (!ok) return refusal(error);
    return {{"ok", true}, {"lot", status()["lot"]}};
  }
  return refusal("Unknown request \"" + name + "\"");
}
