// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimulatedLink.h"

#include <vector>

#include "ChipTable.h"
#include "SimFaults.h"

namespace zelmsim {

bool isSimulatedPort(const std::string& port) {
  return port.compare(0, std::char_traits<char>::length(kSimulatedPortPrefix),
                      kSimulatedPortPrefix) == 0;
}

SimulatedLink::SimulatedLink(std::unique_ptr<AdapterSim> adapter, int fd, const wxString& name)
    : FdLink(fd, name, true), sim(std::move(adapter)) {}

SimulatedLink::~SimulatedLink() {
  // Our end first: the adapter then sees the hang-up, as a real one would.
  close();
  sim->stop();
}

std::unique_ptr<SimulatedLink> openSimulatedLink(const std::string& port, std::string& error) {
  if (!isSimulatedPort(port)) {
    error = port + " is not a simulated port (" + joinWords(simulatedPortNames(false), ", ", ", ") +
            ")";
    return nullptr;
  }
  // sim:CHIP, then the faults it is given: sim:89S52,mute-after=40.
  const std::string rest = port.substr(std::char_traits<char>::length(kSimulatedPortPrefix));
  const std::size_t comma = rest.find(',');
  const std::string chip = rest.substr(0, comma);
  std::vector<ArmedFault> faults;
  if (comma != std::string::npos && !parseSimFaults(rest.substr(comma + 1), faults, error)) {
    error = "In " + port + ": " + error;
    return nullptr;
  }
  ChipKind kind;
  if (!parseChipKind(chip, kind)) {
    error = "Unknown simulated chip \"" + chip + "\" (" +
            joinWords(simulatedPortNames(true), ", ", ", ") + ")";
    return nullptr;
  }
  std::unique_ptr<AdapterSim> sim(new AdapterSim(kind));
  for (const ArmedFault& fault : faults) fault.fault->arm(*sim, fault.after);
  const int fd = sim->startInProcess();
  if (fd < 0) {
    error = "Could not start the simulated adapter for " + port;
    return nullptr;
  }
  return std::unique_ptr<SimulatedLink>(
      new SimulatedLink(std::move(sim), fd, wxString::FromUTF8(port)));
}

}  // namespace zelmsim
