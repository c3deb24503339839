// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortName.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include "AdapterSim.h"
#include "ChipTable.h"
#include "CliOptions.h"

namespace {

// ttyUSB2 before ttyUSB10: the digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const unsigned long x = std::stoul(a.substr(i, std::min<std::size_t>(ei - i, 9)));
      const unsigned long y = std::stoul(b.substr(j, std::min<std::size_t>(ej - j, 9)));
      if (x != y) return x < y;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

bool parsePortName(const std::string& given, PortSpec& port, std::string& error) {
  port = PortSpec();
  port.given = given;
  if (given.empty()) {
    error = "empty port name";
    return false;
  }
  if (given.rfind("sim:", 0) == 0) {
    port.kind = PortSpec::Simulated;
    const std::string chip = given.substr(4);
    // sim:none: an adapter with no chip in its socket.
    port.simChip = chip == "none" ? chip : canonicalChipName(chip);
    if (port.simChip.empty()) {
      error = "unknown simulated chip in '" + given + "' (" +
              joinWords(zelmsim::simulatedPortNames(true), ", ", " or ") + ")";
      return false;
    }
    port.device = "sim:" + port.simChip;
    return true;
  }
  if (given[0] == '/') {
    port.device = given;
    return true;
  }
  // A relative name lives under /dev; one that climbs out of it is a mistake.
  if (given == ".." || given.rfind("../", 0) == 0 || given.find("/../") != std::string::npos) {
    error = "port name '" + given + "' leaves /dev; give an absolute path instead";
    return false;
  }
  port.device = "/dev/" + given;
  return true;
}

std::vector<std::string> adapterPortsPresent(const std::string& devDir) {
  std::vector<std::string> names;
  DIR* dir = opendir(devDir.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (const char* prefix : {"ttyUSB", "ttyACM"})
      if (name.rfind(prefix, 0) == 0 && name.size() > 6) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), naturalLess);
  for (std::string& name : names) name = devDir + "/" + name;
  return names;
}

std::string canonicalDevice(const std::string& device) {
  char resolved[PATH_MAX];
  if (realpath(device.c_str(), resolved)) return resolved;
  return device;
}
