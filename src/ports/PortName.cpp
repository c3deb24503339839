// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortName.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AdapterSim.h"
#include "ChipTable.h"
#include "FileIo.h"
#include "SimFaults.h"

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
    // sim:CHIP, then the faults its adapter is given: sim:89S52,mute-after=40.
    const std::size_t comma = given.find(',');
    const std::string chip = given.substr(4, comma == std::string::npos ? comma : comma - 4);
    std::vector<zelmsim::ArmedFault> faults;
    if (comma != std::string::npos &&
        !zelmsim::parseSimFaults(given.substr(comma + 1), faults, error)) {
      error = "in '" + given + "': " + error;
      return false;
    }
    // sim:none: an adapter with no chip in its socket.
    const ChipRow* row = chipByName(chip);
    port.simChip = chip == "none" ? chip : row ? std::string(row->name) : std::string();
    if (port.simChip.empty()) {
      error = "unknown simulated chip in '" + given + "' (" +
              joinWords(zelmsim::simulatedPortNames(true), ", ", " or ") + ")";
      return false;
    }
    port.device = "sim:" + port.simChip;
    if (!faults.empty()) port.device += "," + zelmsim::simFaultsText(faults);
    return true;
  }
  // An absolute path, or one the user wrote as relative to the working folder.
  if (given[0] == '/' || given.rfind("./", 0) == 0 || given.rfind("../", 0) == 0) {
    port.device = given;
    return true;
  }
  // Any other relative name lives under /dev; one that climbs out of it is a mistake.
  if (given == "." || given == ".." || given.find("/../") != std::string::npos ||
      (given.size() >= 3 && given.compare(given.size() - 3, 3, "/..") == 0)) {
    error = "port name '" + given + "' leaves /dev; give an absolute path instead";
    return false;
  }
  port.device = "/dev/" + given;
  return true;
}

std::vector<std::string> deviceNames(const std::vector<PortSpec>& ports) {
  std::vector<std::string> devices;
  devices.reserve(ports.size());
  for (const PortSpec& port : ports) devices.push_back(port.device);
  return devices;
}

std::vector<std::string> portNamesFromText(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const std::size_t begin = line.find_first_not_of(" \t\r\v\f");
    if (begin == std::string::npos) continue;
    const std::size_t end = line.find_last_not_of(" \t\r\v\f");
    names.push_back(line.substr(begin, end - begin + 1));
  }
  return names;
}

bool readPortsFile(const std::string& path, std::vector<std::string>& names, std::string& error) {
  // A directory opens and reads as empty; a pipe (--ports-from <(...)) is fine.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = std::string("it is ") + fileKindText(st.st_mode) + ", not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  for (std::string& name : portNamesFromText(text.str())) names.push_back(std::move(name));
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
