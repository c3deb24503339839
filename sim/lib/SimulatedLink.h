// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIMULATEDLINK_H
#define SIMULATEDLINK_H

#include <memory>
#include <string>

#include "AdapterSim.h"
#include "Link.h"

namespace zelmsim {

// The port names of an adapter simulated in this process: "sim:89S52".
constexpr const char* kSimulatedPortPrefix = "sim:";
bool isSimulatedPort(const std::string& port);

// A simulated adapter in this process, on the far end of a socket pair: the
// engine talks to it through the same descriptor code as to a serial port,
// with no pseudo-terminal. The adapter stays reachable for faults and checks.
class SimulatedLink : public FdLink {
 public:
  SimulatedLink(std::unique_ptr<AdapterSim> adapter, int fd, const wxString& name);
  ~SimulatedLink() override;
  AdapterSim& adapter() { return *sim; }

 private:
  std::unique_ptr<AdapterSim> sim;
};

// "sim:89S51", "sim:89S52", "sim:89S8253" or "sim:none" (case-insensitive chip
// name), then any faults of SimFaults.h: "sim:89S52,mute-after=40,crlf-after=0".
// Null with `error` set for another name or when it cannot start.
std::unique_ptr<SimulatedLink> openSimulatedLink(const std::string& port, std::string& error);

}  // namespace zelmsim

#endif
