// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationEvents.h"

using nlohmann::json;

json boardStartedEvent(int slot, const std::string& port) {
  return {{"event", "board_started"}, {"slot", slot}, {"port", port}};
}

json stageEvent(int slot, const std::string& port, const std::string& stage, unsigned long done,
                unsigned long total) {
  return {{"event", "stage"}, {"slot", slot}, {"port", port},
          {"stage", stage},   {"done", done}, {"total", total}};
}

json resultEvent(int slot, const std::string& port, const std::string& adapterSerial,
                 const BoardOutcome& outcome) {
  return {{"event", "result"},
          {"slot", slot},
          {"port", port},
          {"adapter_serial", adapterSerial},
          {"chip", outcome.chip},
          {"serial_number", outcome.serialText},
          {"crc32", outcome.crc32},
          {"result", outcome.pass      ? "pass"
                     : outcome.stopped ? "stopped"
                                       : "fail"},
          {"reason", outcome.pass ? std::string() : outcome.error},
          {"exit_code", outcome.code},
          {"seconds", outcome.seconds},
          {"finished_at", outcome.finishedAt},
          {"lot", outcome.lot},
          {"work_order", outcome.workOrder},
          {"operator", outcome.operatorName}};
}

json countersJson(const StationCounts& counts) {
  return {{"total", counts.total},     {"passed", counts.passed},     {"failed", counts.failed},
          {"stopped", counts.stopped}, {"yield", counts.yieldText()}, {"rate", counts.rateText()}};
}

json lotCompleteEvent(const std::string& lot, const std::string& workOrder,
                      const std::string& operatorName, long lotSize, long passed,
                      const StationCounts& counts) {
  return {{"event", "lot_complete"},         {"lot", lot},          {"work_order", workOrder},
          {"operator", operatorName},        {"lot_size", lotSize}, {"passed", passed},
          {"counters", countersJson(counts)}};
}

json jobOpenedEvent(const std::string& jobFile, const StationJob& job) {
  return {{"event", "job_opened"},  {"job", jobFile},
          {"image", job.imagePath}, {"chip", job.chip},
          {"records", job.records}, {"report", job.report},
          {"ports", job.ports},     {"serial_numbers", job.serial.enabled}};
}

json adapterEvent(bool plugged, const std::string& port, const std::string& serial) {
  return {{"event", plugged ? "adapter_plugged" : "adapter_unplugged"},
          {"port", port},
          {"adapter_serial", serial}};
}

json runEndedEvent(const StationCounts& run, bool stopped) {
  return {{"event", "run_ended"}, {"stopped", stopped}, {"run", countersJson(run)}};
}
