// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LINK_H
#define LINK_H

#include <termios.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

using LinkClock = std::chrono::steady_clock;

// What became of one transfer on a link.
struct LinkIo {
  enum Kind { Ok, Timeout, HungUp, Failed } kind = Ok;
  int err = 0;  // errno, for Failed
  explicit operator bool() const { return kind == Ok; }
};

// One adapter connection: bytes out and bytes in, each within a deadline.
// The protocol (commands, replies, what a value means) lives above it.
class Link {
 public:
  virtual ~Link() = default;

  // The device as messages name it: "/dev/ttyUSB0", "sim:89S52".
  virtual const wxString& device() const = 0;
  virtual bool isOpen() const = 0;
  // All of `bytes`, by `deadline`.
  virtual LinkIo send(const char* bytes, std::size_t length, LinkClock::time_point deadline) = 0;
  // One byte, by `deadline`. What follows it stays on the link for the next call.
  virtual LinkIo receive(unsigned char& byte, LinkClock::time_point deadline) = 0;
  // Drops what arrives until the line has been quiet for `quietMs`, or for
  // at most `maxMs` in all (an adapter that never stops talking).
  virtual void drain(int quietMs, int maxMs) = 0;
  // Up to `max` bytes that have arrived and not been read, taken without
  // waiting; 0 when there are none.
  virtual std::size_t takeWaiting(char* bytes, std::size_t max) = 0;
  virtual void close() = 0;
  // The descriptor under the link, -1 when there is none.
  virtual int descriptor() const { return -1; }
};

// A link over a descriptor that reads and writes without blocking: poll,
// then one read or write. Owns the descriptor only when told to.
class FdLink : public Link {
 public:
  FdLink(int fd, const wxString& device, bool owned);
  ~FdLink() override;
  FdLink(const FdLink&) = delete;
  FdLink& operator=(const FdLink&) = delete;

  const wxString& device() const override { return name; }
  bool isOpen() const override { return fd >= 0; }
  LinkIo send(const char* bytes, std::size_t length, LinkClock::time_point deadline) override;
  LinkIo receive(unsigned char& byte, LinkClock::time_point deadline) override;
  void drain(int quietMs, int maxMs) override;
  std::size_t takeWaiting(char* bytes, std::size_t max) override;
  // Puts the port back as it was found, releases it and closes the descriptor.
  void close() override;
  int descriptor() const override { return fd; }

  // A serial port this link holds: `settings` (as found at open) are put back
  // at close, with the low-latency flag if it was set here, and the exclusive
  // hold (TIOCEXCL) released.
  void restoreAtClose(const termios& settings, bool lowLatencyWasSetHere);
  // Hands that duty to `next`, which holds the same port through a copy of
  // this descriptor; this link then only closes its descriptor.
  void passRestoreTo(FdLink& next);
  bool restoresAtClose() const { return restore; }
  const termios& foundSettings() const { return found; }

 private:
  int fd;
  wxString name;
  bool owned;
  bool restore = false;
  termios found{};
  bool lowLatencySetHere = false;
};

struct SerialOpen {
  std::unique_ptr<FdLink> link;  // null when the port could not be opened
  int err = 0;                   // errno of the failure
  wxString failure;              // what failed, for the user (empty on success)
  // On success: whether the driver took ASYNC_LOW_LATENCY, for the log.
  wxString lowLatencyNote;
};

// The adapter's serial port, held by this program alone: TIOCEXCL and an
// exclusive flock, or "Port in use" and nothing sent or changed. Refused when
// it is this program's own terminal. Then 9600 baud 8N1, raw, VMIN and VTIME
// 0, input and output flushed, and the low-latency request where the driver
// takes it. The settings found are put back when the link closes.
// `current`: a link this program already holds on the same path; it is taken
// over (the port stays held, nothing is closed in between) unless it hung up.
SerialOpen openSerialPort(const wxString& path, FdLink* current = nullptr);

// The port as messages name it: "pts/3" for /dev/pts/3, other paths as they stand.
wxString portNameOf(const wxString& path);

// Milliseconds left until `deadline`, rounded up so poll never wakes early.
int msUntil(LinkClock::time_point deadline);

#endif
