// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortMonitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One event a line on the wake socket: "+DEVICE\tSERIAL", "-DEVICE\t", "q".
std::string encode(const PortEvent& event) {
  return std::string(event.kind == PortEvent::Added ? "+" : "-") + event.device + "\t" +
         event.serial + "\n";
}

bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

}  // namespace

PortMonitor::PortMonitor(Handler handler) : handler(std::move(handler)) {}

PortMonitor::~PortMonitor() { stop(); }

bool PortMonitor::isAdapterPort(const std::string& device) {
  return (startsWith(device, "/dev/ttyUSB") || startsWith(device, "/dev/ttyACM")) &&
         device.size() > 11;
}

bool PortMonitor::start(std::string& error) {
  if (thread.joinable()) return true;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake) != 0) {
    error = std::string("Could not watch for adapters: ") + std::strerror(errno);
    return false;
  }
  bool ok = true;
  udev = udev_new();
  if (udev) monitor = udev_monitor_new_from_netlink(udev, "udev");
  if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    error = "Adapters plugged in are not seen: the udev monitor could not be started";
    if (monitor) udev_monitor_unref(monitor);
    monitor = nullptr;
    ok = false;
  }
  thread = std::thread([this] { loop(); });
  return ok;
}

void PortMonitor::stop() {
  if (!thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(writing);
    const char quit[] = "q\n";
    (void)!write(wake[1], quit, 2);
  }
  thread.join();
  close(wake[0]);
  close(wake[1]);
  wake[0] = wake[1] = -1;
  if (monitor) udev_monitor_unref(monitor);
  if (udev) udev_unref(udev);
  monitor = nullptr;
  udev = nullptr;
}

void PortMonitor::inject(const PortEvent& event) {
  const std::string line = encode(event);
  const std::lock_guard<std::mutex> lock(writing);
  if (wake[1] < 0) return;
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = write(wake[1], line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void PortMonitor::loop() {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{wake[0], POLLIN, 0},
                     {monitor ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
    if (poll(fds, monitor ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      udev_device* device = udev_monitor_receive_device(monitor);
      if (device) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        const char* serial = udev_device_get_property_value(device, "ID_SERIAL_SHORT");
        if (action && node && isAdapterPort(node) &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0)) {
          PortEvent event;
          event.kind = std::strcmp(action, "add") == 0 ? PortEvent::Added : PortEvent::Removed;
          event.device = node;
          event.serial = serial ? serial : "";
          handler(event);
        }
        udev_device_unref(device);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = read(wake[0], buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "q") return;
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
        const std::size_t tab = line.find('\t');
        PortEvent event;
        event.kind = line[0] == '+' ? PortEvent::Added : PortEvent::Removed;
        event.device = line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
        if (tab != std::string::npos) event.serial = line.substr(tab + 1);
        handler(event);
      }
    }
  }
}
