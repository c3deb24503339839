// SPDX-License-Identifier: GPL-3.0-or-later
#include "AdapterPortInfo.h"

#include <dirent.h>
#include <libudev.h>

#include <cstdlib>
#include <map>

#include "PortName.h"

namespace {

std::string attr(udev_device* device, const char* name) {
  const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
  if (!value) return {};
  std::string s = value;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The symlinks in `dir` (a /dev/serial folder), by the device they point to.
// udev's own database is not needed: where no udev daemon runs, it is missing.
std::multimap<std::string, std::string> linksIn(const std::string& dir) {
  std::multimap<std::string, std::string> links;
  DIR* d = opendir(dir.c_str());
  if (!d) return links;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    links.emplace(canonicalDevice(path), path);
  }
  closedir(d);
  return links;
}

void addUnique(std::vector<std::string>& list, const std::string& value) {
  for (const std::string& v : list)
    if (v == value) return;
  list.push_back(value);
}

void fillFromSysfs(udev* context, SerialPortInfo& info) {
  const std::string sysname = info.device.substr(info.device.rfind('/') + 1);
  udev_device* tty = udev_device_new_from_subsystem_sysname(context, "tty", sysname.c_str());
  if (!tty) return;

  // The udev database's links, where a udev daemon made them.
  for (udev_list_entry* e = udev_device_get_devlinks_list_entry(tty); e;
       e = udev_list_entry_get_next(e)) {
    const std::string link = udev_list_entry_get_name(e);
    if (link.rfind("/dev/serial/by-id/", 0) == 0) addUnique(info.byId, link);
    if (link.rfind("/dev/serial/by-path/", 0) == 0) addUnique(info.byPath, link);
  }

  // The driver of the nearest device above the tty that has one: the
  // usb-serial port (ftdi_sio, cp210x, ...) or the interface (cdc_acm).
  for (udev_device* up = udev_device_get_parent(tty); up && info.driver.empty();
       up = udev_device_get_parent(up)) {
    if (const char* driver = udev_device_get_driver(up)) info.driver = driver;
  }
  if (udev_device* serialPort =
          udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr)) {
    const std::string latency = attr(serialPort, "latency_timer");
    if (!latency.empty()) info.latencyTimerMs = std::atoi(latency.c_str());
  }
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
    info.vendorId = attr(usb, "idVendor");
    info.productId = attr(usb, "idProduct");
    info.manufacturer = attr(usb, "manufacturer");
    info.product = attr(usb, "product");
    info.serial = attr(usb, "serial");
  }
  // Parents belong to the child: one unref frees them all.
  udev_device_unref(tty);
}

}  // namespace

std::vector<SerialPortInfo> listAdapterPorts() {
  std::vector<SerialPortInfo> ports;
  const auto byId = linksIn("/dev/serial/by-id");
  const auto byPath = linksIn("/dev/serial/by-path");
  udev* context = udev_new();
  for (const std::string& device : adapterPortsPresent()) {
    SerialPortInfo info;
    info.device = device;
    const std::string real = canonicalDevice(device);
    for (auto [it, end] = byId.equal_range(real); it != end; ++it) addUnique(info.byId, it->second);
    for (auto [it, end] = byPath.equal_range(real); it != end; ++it)
      addUnique(info.byPath, it->second);
    if (context) fillFromSysfs(context, info);
    ports.push_back(std::move(info));
  }
  if (context) udev_unref(context);
  return ports;
}

std::string formatPortList(const std::vector<SerialPortInfo>& ports) {
  if (ports.empty()) return "No adapter port found (looked for /dev/ttyUSB* and /dev/ttyACM*).\n";
  std::string out;
  for (const SerialPortInfo& p : ports) {
    out += p.device + "\n";
    const auto line = [&](const char* label, const std::string& value) {
      if (!value.empty()) out += std::string("    ") + label + value + "\n";
    };
    for (const std::string& link : p.byId) line("by-id      ", link);
    for (const std::string& link : p.byPath) line("by-path    ", link);
    if (!p.vendorId.empty() || !p.productId.empty()) {
      std::string usb = p.vendorId + ":" + p.productId;
      const std::string name =
          p.manufacturer + (p.manufacturer.empty() || p.product.empty() ? "" : " ") + p.product;
      if (!name.empty()) usb += "  " + name;
      line("usb        ", usb);
    }
    line("serial     ", p.serial);
    line("driver     ", p.driver);
    if (p.latencyTimerMs >= 0) line("latency    ", std::to_string(p.latencyTimerMs) + " ms");
  }
  return out;
}
