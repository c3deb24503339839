// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunPorts.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "AdapterPortInfo.h"
#include "FileIo.h"

std::string shortPortName(const PortSpec& port) {
  const std::string& d = port.device;
  if (d.rfind("/dev/", 0) == 0) return d.substr(5);
  return d;
}

bool sameDevice(const std::string& a, const std::string& b) {
  if (canonicalDevice(a) == canonicalDevice(b)) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  const bool devices =
      (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) || (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode));
  return devices && sa.st_rdev == sb.st_rdev;
}

bool findDuplicatePorts(const std::vector<PortSpec>& ports, std::size_t& first,
                        std::size_t& second) {
  for (std::size_t j = 1; j < ports.size(); ++j) {
    if (ports[j].kind != PortSpec::Device) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (ports[i].kind != PortSpec::Device) continue;
      if (sameDevice(ports[i].device, ports[j].device)) {
        first = i;
        second = j;
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> logFileNames(const std::vector<PortSpec>& ports) {
  std::vector<std::string> names;
  std::map<std::string, int> uses;
  for (const PortSpec& port : ports) {
    std::string name = shortPortName(port);
    for (char& c : name)
      if (c == '/') c = '_';
    names.push_back(name);
    ++uses[name];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (uses[names[i]] > 1) names[i] += "-" + std::to_string(i + 1);
    names[i] += ".log";
  }
  return names;
}

std::vector<std::string> adapterSerials(const std::vector<PortSpec>& ports) {
  std::vector<std::string> serials(ports.size());
  bool anyDevice = false;
  for (const PortSpec& port : ports) anyDevice = anyDevice || port.kind == PortSpec::Device;
  if (!anyDevice) return serials;
  const std::vector<SerialPortInfo> known = listAdapterPorts();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].kind != PortSpec::Device) continue;
    for (const SerialPortInfo& info : known)
      if (sameDevice(info.device, ports[i].device)) serials[i] = info.serial;
  }
  return serials;
}
