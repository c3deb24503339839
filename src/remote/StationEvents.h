// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONEVENTS_H
#define STATIONEVENTS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StationCounters.h"
#include "StationWorker.h"

// The events a station sends its subscribed clients: one vocabulary for the
// window and zelmprog serve alike (zelmprog-remote(7) lists every field).
nlohmann::json boardStartedEvent(int slot, const std::string& port);
nlohmann::json stageEvent(int slot, const std::string& port, const std::string& stage,
                          unsigned long done, unsigned long total);
// slot, port, adapter_serial, chip, serial_number, crc32, result, reason, exit_code
nlohmann::json resultEvent(int slot, const std::string& port, const std::string& adapterSerial,
                           const BoardOutcome& outcome);
// total, passed, failed, stopped, yield, rate
nlohmann::json countersJson(const StationCounts& counts);
// lot, work_order, operator, lot_size, passed, counters
nlohmann::json lotCompleteEvent(const std::string& lot, const std::string& workOrder,
                                const std::string& operatorName, long lotSize, long passed,
                                const StationCounts& counts);
// job (the file), image, chip, records, report, ports
nlohmann::json jobOpenedEvent(const std::string& jobFile, const StationJob& job);
// The run's own counters, and whether a stop (or the lot's end) ended it.
nlohmann::json runEndedEvent(const StationCounts& run, bool stopped);
nlohmann::json adapterEvent(bool plugged, const std::string& port, const std::string& serial);

#endif
