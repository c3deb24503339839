// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimFaults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ChipTable.h"

namespace zelmsim {

namespace {

// clang-format off
const std::vector<SimFault> kSimFaults = {
  {"mute-after", "no reply to any later command (commands still act)",
   [](AdapterSim& sim, int after) { sim.muteAfter(after); }},
  {"hang-up-after", "close the port at the next command, then exit",
   [](AdapterSim& sim, int after) { sim.hangUpAfter(after); }},
  {"garbage-after", "bytes that are no number instead of every reply",
   [](AdapterSim& sim, int after) { sim.garbageAfter(after); }},
  {"crlf-after", "every later reply ends in CR LF",
   [](AdapterSim& sim, int after) { sim.terminatorAfter(after, Terminator::CRLF); }},
  {"twice-after", "the next reply goes out twice, once",
   [](AdapterSim& sim, int after) { sim.answerTwiceAfter(after); }},
};
// clang-format on

}  // namespace

const std::vector<SimFault>& simFaults() { return kSimFaults; }

const SimFault* simFaultNamed(const std::string& name) {
  for (const SimFault& fault : kSimFaults)
    if (name == fault.name) return &fault;
  return nullptr;
}

std::string simFaultNames() {
  std::vector<std::string> names;
  names.reserve(kSimFaults.size());
  for (const SimFault& fault : kSimFaults) names.push_back(fault.name);
  return joinWords(names, ", ", " or ");
}

std::string simFaultHelp(const std::string& indent, std::size_t width) {
  std::string text;
  for (const SimFault& fault : kSimFaults) {
    std::string name = fault.name;
    name += std::string(name.size() < width ? width - name.size() : 1, ' ');
    text += indent + name + fault.help + "\n";
  }
  return text;
}

bool parseFaultCount(const std::string& text, int& count) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX)
    return false;
  count = static_cast<int>(n);
  return true;
}

bool parseSimFaults(const std::string& text, std::vector<ArmedFault>& faults, std::string& error) {
  faults.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    const std::size_t equals = item.find('=');
    ArmedFault armed;
    armed.fault = simFaultNamed(item.substr(0, equals));
    if (!armed.fault) {
      error = "unknown simulated fault '" + item.substr(0, equals) + "' (" + simFaultNames() +
              ", each as KIND=N)";
      return false;
    }
    if (equals == std::string::npos || !parseFaultCount(item.substr(equals + 1), armed.after)) {
      error = "the fault " + std::string(armed.fault->name) +
              " takes a count of commands, a whole number from 0, as in " + armed.fault->name +
              "=40";
      return false;
    }
    faults.push_back(armed);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string simFaultsText(const std::vector<ArmedFault>& faults) {
  std::string text;
  for (const ArmedFault& f : faults)
    text += (text.empty() ? "" : ",") + std::string(f.fault->name) + "=" + std::to_string(f.after);
  return text;
}

}  // namespace zelmsim
