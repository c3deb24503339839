// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimulatedLink.h"

#include "ChipTable.h"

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
  const std::string chip = port.substr(std::char_traits<char>::length(kSimulatedPortPrefix));
  ChipKind kind;
  if (!parseChipKind(chip, kind)) {
    error = "Unknown simulated chip \"" + chip + "\" (" +
            joinWords(simulatedPortNames(true), ", ", ", ") + ")";
    return nullptr;
  }
  std::unique_ptr<AdapterSim> sim(new AdapterSim(kind));
  const int fd = sim->startInProcess();
  if (fd < 0) {
    error = "Could not start the simulated adapter for " + port;
    return nullptr;
  }
  return std::unique_ptr<SimulatedLink>(
      new SimulatedLink(std::move(sim), fd, wxString::FromUTF8(port)));
}

}  // namespace zelmsim
