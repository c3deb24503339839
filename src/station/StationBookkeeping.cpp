// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationBookkeeping.h"

#include <sys/stat.h>

#include <cctype>

#include "LotSummary.h"
#include "PortName.h"

bool sameStationAdapter(const PortSpec& pa, const PortSpec& pb) {
  if (pa.kind != PortSpec::Device || pb.kind != PortSpec::Device) return false;
  if (canonicalDevice(pa.device) == canonicalDevice(pb.device)) return true;
  struct stat sa, sb;
  return stat(pa.device.c_str(), &sa) == 0 && stat(pb.device.c_str(), &sb) == 0 &&
         S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

bool openStationStore(const std::string& location, std::shared_ptr<RecordsStore>& store,
                      std::string& storeLocation, std::string& error) {
  if (store && storeLocation == location) return true;
  store.reset();
  storeLocation.clear();
  if (location.empty()) return true;
  OpenedStore opened =
      location == defaultRecordsPath() ? openDefaultRecordsStore() : openRecordsStore(location);
  if (!opened) {
    error = opened.error;
    return false;
  }
  store = std::shared_ptr<RecordsStore>(std::move(opened.store));
  storeLocation = location;
  return true;
}

bool applyStationEntries(StationJob& job, const StationEntries& entries, std::string& error) {
  job.lot = entries.lot;
  job.workOrder = entries.workOrder;
  job.operatorName = entries.operatorName;
  if (entries.lotSize > 0)
    job.lotPlaces = std::make_shared<LotPlaces>(entries.lotSize - entries.lotPassed);
  if (job.serial.enabled && job.records.empty()) {
    error = "Serial numbers need a records database";
    return false;
  }
  return true;
}

StationCounts::Kind countStationBoard(const BoardOutcome& outcome, StationCounts& tile,
                                      StationCounts& station, StationCounts& run) {
  const StationCounts::Kind kind = outcome.pass      ? StationCounts::Passed
                                   : outcome.stopped ? StationCounts::Stopped
                                                     : StationCounts::Failed;
  tile.add(kind, outcome.started, outcome.ended);
  station.add(kind, outcome.started, outcome.ended);
  run.add(kind, outcome.started, outcome.ended);
  return kind;
}

std::string stationStartedText(bool autoMode, int started) {
  if (autoMode) return "Auto: every board placed is programmed, until Stop";
  return "Programming " + std::to_string(started) + (started == 1 ? " board" : " boards");
}

std::string stationRunEndedText(const StationCounts& run, bool stopped) {
  return std::string(stopped ? "Stopped: " : "Done: ") + std::to_string(run.total) +
         (run.total == 1 ? " board, " : " boards, ") + std::to_string(run.passed) + " passed, " +
         std::to_string(run.failed) + " failed" +
         (run.stopped ? ", " + std::to_string(run.stopped) + " stopped" : "");
}

std::string stationFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
}

std::string stationLotSummaryPath(const std::string& folder, const std::string& lot) {
  std::string name;
  for (char c : lot.empty() ? std::string("lot") : lot)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return folder + "/lot-" + name + ".html";
}

StoreResult writeStationLotSummary(RecordsStore& store, const std::string& path,
                                   const StationLotInfo& lot) {
  RecordFilter filter;
  filter.fromMs = lot.lotStartMs;
  filter.command = std::string("station");
  LotSummaryInfo info;
  info.title = "Lot summary";
  info.job = lot.job;
  info.lot = lot.lot;
  info.workOrder = lot.workOrder;
  info.operatorName = lot.operatorName;
  info.imageSum = lot.imageSum;
  return writeLotSummary(store, filter, path, info);
}

std::string stationLotSummaryNote(const StoreResult& written, const std::string& path) {
  if (written) return "; summary " + path;
  return "; the lot summary could not be written: " + written.error;
}

bool isStationEntryText(const std::string& text) {
  if (text.size() > 200) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, no overlong forms,
    // no surrogates, nothing above U+10FFFF.
    int more = 0;
    std::uint32_t point = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(more) >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((more == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (more == 3 && (point < 0x10000 || point > 0x10FFFF)))
      return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}
