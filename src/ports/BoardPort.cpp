// SPDX-License-Identifier: GPL-3.0-or-later
#include "BoardPort.h"

#include "ActivityLog.h"
#include "SimulatedLink.h"

PortOpening openBoardPort(const PortSpec& port, const std::string& logFile) {
  PortOpening opened;
  if (port.kind == PortSpec::Simulated) {
    opened.link = zelmsim::openSimulatedLink(port.device, opened.failure);
    return opened;
  }
  const wxString device = wxString::FromUTF8(port.device.c_str());
  if (device.StartsWith("/dev/")) {
    // The lines the window's engine writes when it opens its port.
    const auto log = [&](const wxString& line) {
      if (!logFile.empty()) writeLogEntryTo(logFile, line, false);
    };
    log("Opening port " + device);
    SerialOpen serial = openSerialPort(device);
    if (!serial.link) {
      log(serial.failure);
      const wxString why =
          serial.failure.empty() ? "Cound not open port " + device : serial.failure;
      opened.failure = std::string(why.utf8_str());
      return opened;
    }
    log(wxString::Format("Port Opend. fd:  %d", serial.link->descriptor()));
    log(serial.lowLatencyNote);
    opened.latencyNote = serial.lowLatencyNote;
    opened.link = std::shared_ptr<Link>(std::move(serial.link));
    return opened;
  }
  SerialOpen serial = openSerialPort(device);
  if (!serial.link) {
    opened.failure = std::string(serial.failure.utf8_str());
    return opened;
  }
  opened.link = std::shared_ptr<Link>(std::move(serial.link));
  opened.lowLatencyNote = serial.lowLatencyNote;
  opened.latencyNote = serial.lowLatencyNote;
  return opened;
}
