// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PORTMONITOR_H
#define PORTMONITOR_H

#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Adapters plugged in and pulled out, as libudev's monitor on the "tty"
// subsystem tells them: no polling of /dev. Events from udev are kept to
// adapter ports (/dev/ttyUSB*, /dev/ttyACM*); inject() feeds an event of any
// port through the same path, for a bench without udevd (a container) and
// for the tests.
struct PortEvent {
  enum Kind { Added, Removed } kind = Added;
  std::string device;  // "/dev/ttyUSB3"
  std::string serial;  // the adapter's USB serial number, "" when unknown
};

class PortMonitor {
 public:
  // Called on the monitor's own thread, one event at a time.
  using Handler = std::function<void(const PortEvent&)>;
  explicit PortMonitor(Handler handler);
  ~PortMonitor();
  PortMonitor(const PortMonitor&) = delete;
  PortMonitor& operator=(const PortMonitor&) = delete;

  // Starts the thread. Without udev (no netlink socket) only injected events
  // arrive: false then, with the reason in `error`, but the thread runs.
  bool start(std::string& error);
  // Ends the thread; no handler call runs after this returns.
  void stop();
  // Any thread: the event reaches the handler on the monitor's thread.
  void inject(const PortEvent& event);

  // /dev/ttyUSB* and /dev/ttyACM*.
  static bool isAdapterPort(const std::string& device);

 private:
  void loop();

  Handler handler;
  struct udev* udev = nullptr;
  struct udev_monitor* monitor = nullptr;
  int wake[2] = {-1, -1};  // injected events and the stop, as lines
  std::mutex writing;
  std::thread thread;
};

#endif
