// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ADAPTERPORTINFO_H
#define ADAPTERPORTINFO_H

#include <string>
#include <vector>

// What the system knows about one port an adapter may be on. Read from sysfs
// (through libudev) and /dev/serial; nothing is sent to the port.
struct SerialPortInfo {
  std::string device;  // "/dev/ttyUSB0"
  std::vector<std::string> byId;
  std::vector<std::string> byPath;
  std::string vendorId, productId;  // "0403", "6001"
  std::string manufacturer, product, serial;
  std::string driver;       // "ftdi_sio", "cp210x", "cdc_acm"
  int latencyTimerMs = -1;  // FTDI only
};

// Every /dev/ttyUSB* and /dev/ttyACM*, in natural order.
std::vector<SerialPortInfo> listAdapterPorts();

// The human listing: one block per port.
std::string formatPortList(const std::vector<SerialPortInfo>& ports);

#endif
