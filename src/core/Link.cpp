// SPDX-License-Identifier: GPL-3.0-or-later
// Links: a descriptor polled for each transfer, and the adapter's serial port.
#include "Link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileIo.h"

int msUntil(LinkClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - LinkClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>((left.count() + 999) / 1000);
}

namespace {

// Waits for `events` on fd; returns the revents, 0 on timeout, -1 with errno on error.
int waitFor(int fd, short events, LinkClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, msUntil(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

LinkIo io(LinkIo::Kind kind, int err = 0) { return LinkIo{kind, err}; }

}  // namespace

FdLink::FdLink(int fd, const wxString& device, bool owned) : fd(fd), name(device), owned(owned) {}

FdLink::~FdLink() { close(); }

void FdLink::close() {
  if (owned && fd >= 0) ::close(fd);
  fd = -1;
}

LinkIo FdLink::send(const char* bytes, std::size_t length, LinkClock::time_point deadline) {
  if (fd < 0) return io(LinkIo::Failed, EBADF);
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return io(LinkIo::HungUp);
    if (n < 0 && errno != EAGAIN) return io(LinkIo::Failed, errno);
    const int ready = waitFor(fd, POLLOUT, deadline);
    if (ready == 0) return io(LinkIo::Timeout);
    if (ready < 0) return io(LinkIo::Failed, errno);
    if (ready & (POLLERR | POLLHUP | POLLNVAL)) return io(LinkIo::HungUp);
  }
  return io(LinkIo::Ok);
}

LinkIo FdLink::receive(unsigned char& byte, LinkClock::time_point deadline) {
  if (fd < 0) return io(LinkIo::Failed, EBADF);
  for (;;) {
    const int ready = waitFor(fd, POLLIN, deadline);
    if (ready == 0) return io(LinkIo::Timeout);
    if (ready < 0) return io(LinkIo::Failed, errno);
    if (!(ready & POLLIN)) return io(LinkIo::HungUp);
    // One byte per read: what follows belongs to the next reply.
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) return io(LinkIo::Ok);
    // Readable but nothing to read: with VMIN and VTIME 0 that is the end of a
    // hung-up port (a terminal read returns 0, not EAGAIN, while empty).
    if (n == 0 || (n < 0 && errno == EIO)) return io(LinkIo::HungUp);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return io(LinkIo::Failed, errno);
    // A descriptor that keeps saying "readable" must not hold the caller past its bound.
    if (LinkClock::now() >= deadline) return io(LinkIo::Timeout);
  }
}

void FdLink::drain(int quietMs, int maxMs) {
  if (fd < 0) return;
  const LinkClock::time_point end = LinkClock::now() + std::chrono::milliseconds(maxMs);
  char sink[256];
  for (;;) {
    // What the driver already holds goes at once (an empty terminal reads 0,
    // not EAGAIN); then wait for the line to stay quiet.
    for (;;) {
      const ssize_t n = read(fd, sink, sizeof sink);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return;
      break;
    }
    const LinkClock::time_point now = LinkClock::now();
    if (now >= end) return;
    const LinkClock::time_point quietEnd = now + std::chrono::milliseconds(quietMs);
    const int ready = waitFor(fd, POLLIN, quietEnd < end ? quietEnd : end);
    // Quiet, or hung up: nothing more will come either way.
    if (ready <= 0 || !(ready & POLLIN) || (ready & (POLLHUP | POLLERR))) return;
  }
}

SerialOpen openSerialPort(const wxString& path) {
  SerialOpen result;
  const std::string bytes = pathBytes(path);
  const int fd = open(bytes.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.err = errno;
    result.failure = openFailureText("port " + path, bytes, result.err);
    return result;
  }

  termios newtio;
  std::memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  termios current;
  if (tcgetattr(fd, &current) != 0 || tcflush(fd, TCIOFLUSH) != 0 ||
      tcsetattr(fd, TCSANOW, &newtio) != 0) {
    result.err = errno;
    ::close(fd);
    result.failure = path + " is not a serial port: " + errnoText(result.err);
    return result;
  }

  // USB bridges (FTDI) hold received bytes for their latency timer, 16 ms by
  // default: with one exchange per flash byte that would triple a write.
  serial_struct serial;
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0) {
      result.lowLatency = true;
      result.lowLatencyNote = "Low-latency mode set on " + path;
    } else {
      result.lowLatencyNote = "Low-latency mode refused by " + path + ": " + errnoText(errno);
    }
  } else {
    result.lowLatencyNote = "Low-latency mode not offered by " + path + ": " + errnoText(errno);
  }
  result.link.reset(new FdLink(fd, path, true));
  return result;
}
