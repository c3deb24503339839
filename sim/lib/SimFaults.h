// SPDX-License-Identifier: GPL-3.0-or-later
// The faults a simulated adapter can be given, one table: zelm-adapter-sim's
// --fault KIND N and its usage text, and the in-process ports
// (sim:CHIP,KIND=N), read it.
#ifndef SIMFAULTS_H
#define SIMFAULTS_H

#include <string>
#include <vector>

#include "AdapterSim.h"

namespace zelmsim {

struct SimFault {
  const char* name;  // "mute-after": what --fault and a sim: port take
  const char* help;  // one line for the usage text
  // Arms the fault on `sim`, to strike once `after` commands have been answered.
  void (*arm)(AdapterSim& sim, int after);
};

// Every fault, in the order the usage text lists them.
const std::vector<SimFault>& simFaults();
// The fault of this name (exactly); nullptr if none.
const SimFault* simFaultNamed(const std::string& name);
// "mute-after, hang-up-after, ... or twice-after".
std::string simFaultNames();
// The usage text's lines: `indent`, the name padded to `width`, its help.
std::string simFaultHelp(const std::string& indent, std::size_t width);
// A count of commands: a whole number from 0; false for anything else.
bool parseFaultCount(const std::string& text, int& count);

struct ArmedFault {
  const SimFault* fault = nullptr;
  int after = 0;
};
// The faults after a sim: port's chip: "mute-after=40,twice-after=3" (the
// text after the first comma). False with `error` set for a name or count
// that is none.
bool parseSimFaults(const std::string& text, std::vector<ArmedFault>& faults, std::string& error);
// "mute-after=40,twice-after=3": the faults as a port names them.
std::string simFaultsText(const std::vector<ArmedFault>& faults);

}  // namespace zelmsim

#endif
