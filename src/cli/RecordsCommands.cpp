// SPDX-License-Identifier: GPL-3.0-or-later
// `zelmprog records` and `zelmprog stats`: what production runs recorded.
#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "Production.h"
#include "RecordsStore.h"

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "zelmprog: %s\nRun 'zelmprog --help' for usage.\n", what.c_str());
  return kExitUsage;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "2026-12-24", "2026-12-24T10:00", "2026-12-24T10:00:00" or with a space, UTC.
bool parseTime(const std::string& text, std::int64_t& ms) {
  std::string t = text;
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
  for (char& c : t)
    if (c == ' ' || c == 't') c = 'T';
  for (const char* form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    tm parts{};
    const char* end = strptime(t.c_str(), form, &parts);
    if (end && *end == '\0') {
      ms = static_cast<std::int64_t>(timegm(&parts)) * 1000;
      return true;
    }
  }
  return false;
}

std::string timeText(std::int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char withMs[48];
  std::snprintf(withMs, sizeof withMs, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return withMs;
}

std::string hex8(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string stepsText(const std::vector<BoardStep>& steps) {
  std::string text;
  for (const BoardStep& s : steps)
    text += (text.empty() ? "" : " ") + s.name + ":" + (s.passed ? "ok" : "failed") + ":" +
            std::to_string(s.durationMs) + "ms";
  return text;
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string numberText(const BoardRecord& r) {
  if (!r.hasSerial) return "-";
  const std::string value = r.serialValue.empty() ? std::to_string(r.serialNumber) : r.serialValue;
  return value + (r.serialState == "returned"   ? " (returned)"
                  : r.serialState == "in doubt" ? " (in doubt)"
                  : r.serialReused              ? " (reused)"
                                                : "");
}

// The filter the command line asked for; false after a usage error.
bool filterOf(const Invocation& inv, RecordFilter& filter, int& code) {
  const RecordQuery& q = inv.query;
  std::int64_t ms = 0;
  if (!q.from.empty()) {
    if (!parseTime(q.from, ms)) {
      code =
          usage("--from: '" + q.from + "' is not a time (2026-12-24 or 2026-12-24T10:00:00, UTC)");
      return false;
    }
    filter.fromMs = ms;
  }
  if (!q.to.empty()) {
    if (!parseTime(q.to, ms)) {
      code = usage("--to: '" + q.to + "' is not a time (2026-12-24 or 2026-12-24T10:00:00, UTC)");
      return false;
    }
    filter.toMs = ms;
  }
  if (!q.number.empty()) {
    std::uint64_t n = 0;
    if (!parseSerialValue(q.number, n) || n > static_cast<std::uint64_t>(INT64_MAX)) {
      code = usage("--number: '" + q.number + "' is not a number");
      return false;
    }
    filter.serial = static_cast<std::int64_t>(n);
  }
  if (!q.port.empty()) {
    // ttyUSB0 and pts/3 name /dev/ttyUSB0 and /dev/pts/3, as -P takes them.
    filter.port = q.port[0] != '/' && q.port.rfind("sim:", 0) != 0 ? "/dev/" + q.port : q.port;
  }
  if (q.result == "passed") filter.result = ResultFilter::Passed;
  if (q.result == "failed") filter.result = ResultFilter::Failed;
  return true;
}

std::unique_ptr<RecordsStore> openStore(const Invocation& inv, int& code) {
  const std::string location = recordsLocation(inv);
  OpenedStore opened = location.empty() ? openDefaultRecordsStore() : openRecordsStore(location);
  if (!opened) {
    std::fprintf(stderr, "zelmprog: error: %s\n", opened.error.c_str());
    code = kExitFile;
    return nullptr;
  }
  return std::move(opened.store);
}

nlohmann::json recordJson(const BoardRecord& r) {
  nlohmann::json steps = nlohmann::json::array();
  for (const BoardStep& s : r.steps)
    steps.push_back({{"name", s.name}, {"passed", s.passed}, {"ms", s.durationMs}});
  nlohmann::json j = {{"v", 1},
                      {"event", "record"},
                      {"id", r.id},
                      {"time", timeText(r.timeMs)},
                      {"host", r.host},
                      {"user", r.user},
                      {"version", r.version},
                      {"command", r.command},
                      {"port", r.port},
                      {"adapter_serial", r.adapterSerial},
                      {"chip", r.chip},
                      {"signature", r.signature},
                      {"file", r.fileName},
                      {"size", r.fileSize},
                      {"image_crc32", hex8(r.imageCrc32)},
                      {"image_sha256", r.imageSha256},
                      {"board_crc32", hex8(r.boardCrc32)},
                      {"passed", r.passed},
                      {"failure", r.failure},
                      {"code", r.exitCode},
                      {"error", r.error},
                      {"steps", steps}};
  if (r.hasSerial) {
    j["series"] = r.serialSeries;
    // The number as written on the board; its place in the series is kept apart.
    std::uint64_t written = 0;
    if (parseSerialValue(r.serialValue, written))
      j["number"] = written;
    else
      j["number"] = r.serialValue;
    j["series_position"] = r.serialNumber;
    j["serial_value"] = r.serialValue;
    j["serial_state"] = r.serialState;
    j["serial_reused"] = r.serialReused;
  }
  return j;
}

}  // namespace

int runRecords(const Invocation& inv) {
  RecordFilter filter;
  int code = 0;
  if (!filterOf(inv, filter, code)) return code;
  std::unique_ptr<RecordsStore> store = openStore(inv, code);
  if (!store) return code;
  std::vector<BoardRecord> records;
  const StoreResult listed = store->listRecords(filter, records);
  if (!listed) {
    std::fprintf(stderr, "zelmprog: error: %s\n", listed.error.c_str());
    return kExitFile;
  }
  std::string text;
  if (inv.json) {
    for (const BoardRecord& r : records) text += dump(recordJson(r)) + "\n";
  } else if (inv.query.csv) {
    text =
        "id,time,host,user,version,command,port,adapter_serial,chip,signature,file,size,"
        "image_crc32,image_sha256,board_crc32,series,number,serial_value,serial_state,result,"
        "failure,code,error,steps,serial_reused\n";
    for (const BoardRecord& r : records)
      text += std::to_string(r.id) + "," + timeText(r.timeMs) + "," + csvField(r.host) + "," +
              csvField(r.user) + "," + csvField(r.version) + "," + csvField(r.command) + "," +
              csvField(r.port) + "," + csvField(r.adapterSerial) + "," + csvField(r.chip) + "," +
              csvField(r.signature) + "," + csvField(r.fileName) + "," +
              std::to_string(r.fileSize) + "," + hex8(r.imageCrc32) + "," + r.imageSha256 + "," +
              hex8(r.boardCrc32) + "," + csvField(r.hasSerial ? r.serialSeries : "") + "," +
              (r.hasSerial ? csvField(r.serialValue) : "") + "," + csvField(r.serialValue) + "," +
              r.serialState + "," + (r.passed ? "passed" : "failed") + "," + csvField(r.failure) +
              "," + std::to_string(r.exitCode) + "," + csvField(r.error) + "," +
              csvField(stepsText(r.steps)) + "," +
              (r.hasSerial ? (r.serialReused ? "yes" : "no") : "") + "\n";
  } else {
    text = padded("Time (UTC)", 24) + "  " + padded("Port", 14) + "  " + padded("Chip", 7) + "  " +
           padded("Number", 16) + "  " + padded("Result", 6) + "  " + padded("CRC-32", 8) +
           "  File / error\n";
    for (const BoardRecord& r : records)
      text += padded(timeText(r.timeMs), 24) + "  " + padded(r.port, 14) + "  " +
              padded(r.chip.empty() ? "-" : r.chip, 7) + "  " + padded(numberText(r), 16) + "  " +
              padded(r.passed ? "passed" : "failed", 6) + "  " + hex8(r.boardCrc32) + "  " +
              (r.passed ? r.fileName : r.error) + "\n";
    if (inv.verbosity != Verbosity::Quiet)
      std::fprintf(stderr, "%zu %s in %s\n", records.size(),
                   records.size() == 1 ? "record" : "records", store->location().c_str());
  }
  std::fputs(text.c_str(), stdout);
  return showSerialsInDoubt(inv, *store);
}

int runStats(const Invocation& inv) {
  RecordFilter filter;
  int code = 0;
  if (!filterOf(inv, filter, code)) return code;
  std::unique_ptr<RecordsStore> store = openStore(inv, code);
  if (!store) return code;
  RecordStats stats;
  const StoreResult got = store->stats(filter, stats);
  if (!got) {
    std::fprintf(stderr, "zelmprog: error: %s\n", got.error.c_str());
    return kExitFile;
  }
  const auto groups = [](const std::vector<RecordStats::Group>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const RecordStats::Group& g : list)
      a.push_back(
          {{"name", g.name}, {"total", g.total}, {"passed", g.passed}, {"failed", g.failed}});
    return a;
  };
  std::string text;
  if (inv.json) {
    nlohmann::json j = {{"v", 1},
                        {"event", "stats"},
                        {"total", stats.total},
                        {"passed", stats.passed},
                        {"failed", stats.failed},
                        {"yield_percent", stats.yieldPercent},
                        {"boards_per_hour", stats.boardsPerHour},
                        {"per_port", groups(stats.perPort)},
                        {"per_failure", groups(stats.perFailure)}};
    if (stats.total > 0) {
      j["first"] = timeText(stats.firstMs);
      j["last"] = timeText(stats.lastMs);
    }
    text = dump(j) + "\n";
  } else if (inv.query.csv) {
    text = "group,name,total,passed,failed\n";
    text += "all,," + std::to_string(stats.total) + "," + std::to_string(stats.passed) + "," +
            std::to_string(stats.failed) + "\n";
    for (const RecordStats::Group& g : stats.perPort)
      text += "port," + csvField(g.name) + "," + std::to_string(g.total) + "," +
              std::to_string(g.passed) + "," + std::to_string(g.failed) + "\n";
    for (const RecordStats::Group& g : stats.perFailure)
      text += "failure," + csvField(g.name) + "," + std::to_string(g.total) + "," +
              std::to_string(g.passed) + "," + std::to_string(g.failed) + "\n";
  } else {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Total       %lld\nPassed      %lld\nFailed      %lld\nYield       %.1f %%\n"
                  "Per hour    %.1f boards\n",
                  static_cast<long long>(stats.total), static_cast<long long>(stats.passed),
                  static_cast<long long>(stats.failed), stats.yieldPercent, stats.boardsPerHour);
    text = line;
    if (stats.total > 0)
      text += "From        " + timeText(stats.firstMs) + "\nTo          " + timeText(stats.lastMs) +
              "\n";
    if (!stats.perPort.empty()) text += "Per port\n";
    for (const RecordStats::Group& g : stats.perPort) {
      std::snprintf(line, sizeof line, "  %-20s %lld boards, %lld passed, %lld failed\n",
                    g.name.c_str(), static_cast<long long>(g.total),
                    static_cast<long long>(g.passed), static_cast<long long>(g.failed));
      text += line;
    }
    if (!stats.perFailure.empty()) text += "Per failure\n";
    for (const RecordStats::Group& g : stats.perFailure) {
      std::snprintf(line, sizeof line, "  %-20s %lld\n", g.name.c_str(),
                    static_cast<long long>(g.failed));
      text += line;
    }
  }
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}
