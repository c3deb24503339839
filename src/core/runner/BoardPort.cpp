// SPDX-License-Identifier: GPL-3.0-or-later
#include "BoardPort.h"

#include "SimulatedLink.h"
#include "ZelmProgrammer.h"

PortOpening openBoardPort(const PortSpec& port, ZelmProgrammer& engine) {
  PortOpening opened;
  if (port.kind == PortSpec::Simulated) {
    opened.link = zelmsim::openSimulatedLink(port.device, opened.failure);
    return opened;
  }
  const wxString device = wxString::FromUTF8(port.device.c_str());
  if (device.StartsWith("/dev/")) {
    engine.setComDevice(device);
    if (engine.setupComm() < 0) {
      wxString why = engine.openFailure();
      if (why.empty()) why = "Cound not open port " + device;
      opened.failure = std::string(why.utf8_str());
      return opened;
    }
    opened.link = engine.getLink();
    return opened;
  }
  SerialOpen serial = openSerialPort(device);
  if (!serial.link) {
    opened.failure = std::string(serial.failure.utf8_str());
    return opened;
  }
  opened.link = std::shared_ptr<Link>(std::move(serial.link));
  opened.lowLatencyNote = serial.lowLatencyNote;
  return opened;
}
