// SPDX-License-Identifier: GPL-3.0-or-later
// Links: a descriptor polled for each transfer, and the adapter's serial port.
#include "Link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
  if (owned && fd >= 0) {
    if (restore) {
      if (lowLatencySetHere) {
        serial_struct serial;
        if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
          serial.flags &= ~ASYNC_LOW_LATENCY;
          ioctl(fd, TIOCSSERIAL, &serial);
        }
      }
      tcsetattr(fd, TCSANOW, &found);
      // The flag belongs to the terminal, not to this descriptor: a pty whose
      // other side stays open would refuse every later open without this.
      ioctl(fd, TIOCNXCL);
    }
    // The flock goes with the last descriptor of this open.
    ::close(fd);
  }
  fd = -1;
  restore = false;
}

void FdLink::restoreAtClose(const termios& settings, bool lowLatencyWasSetHere) {
  restore = true;
  found = settings;
  lowLatencySetHere = lowLatencyWasSetHere;
}

void FdLink::passRestoreTo(FdLink& next) {
  if (!restore) return;
  next.restoreAtClose(found, lowLatencySetHere);
  restore = false;
}

std::size_t FdLink::takeWaiting(char* bytes, std::size_t max) {
  if (fd < 0 || max == 0) return 0;
  // The count alone first: a read of an empty terminal waits for the tty's
  // buffer work, and this runs before every command.
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) == 0 && count <= 0) return 0;
  for (;;) {
    // One read that never waits: an empty terminal reads 0, a socket EAGAIN.
    const ssize_t n = read(fd, bytes, max);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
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

wxString portNameOf(const wxString& path) { return path.StartsWith("/dev/") ? path.Mid(5) : path; }

namespace {

// The terminal this program runs in: its controlling terminal (tcgetsid
// answers only for that one), or the terminal of its standard streams.
bool isOwnTerminal(int fd) {
  if (!isatty(fd)) return false;
  if (tcgetsid(fd) >= 0) return true;
  struct stat port;
  if (fstat(fd, &port) != 0) return false;
  for (int stream = 0; stream <= 2; ++stream) {
    struct stat st;
    if (isatty(stream) && fstat(stream, &st) == 0 && st.st_rdev == port.st_rdev) return true;
  }
  return false;
}

bool hungUp(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// `path` names the terminal `fd` is open on (another name of it, a by-id link).
bool sameDevice(int fd, const wxString& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(pathBytes(path).c_str(), &named) == 0 &&
         S_ISCHR(named.st_mode) && S_ISCHR(held.st_mode) && named.st_rdev == held.st_rdev;
}

SerialOpen openFailure(const wxString& text, int err) {
  SerialOpen result;
  result.err = err;
  result.failure = text;
  return result;
}

wxString inUseText(const wxString& path) {
  return "Port in use: " + portNameOf(path) + " is held by another program";
}

// 9600 8N1 raw on a port this program holds, then the low-latency request.
// False with errno when the settings cannot be applied.
bool configure(int fd, const wxString& path, SerialOpen& result, bool& lowLatencySetHere) {
  termios newtio;
  std::memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  if (tcflush(fd, TCIOFLUSH) != 0 || tcsetattr(fd, TCSANOW, &newtio) != 0) return false;

  // USB bridges (FTDI) hold received bytes for their latency timer, 16 ms by
  // default: with one exchange per flash byte that would triple a write.
  serial_struct serial;
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    const bool wasSet = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) == 0) {
      result.lowLatencyNote = "Low-latency mode set on " + path;
      if (!wasSet) lowLatencySetHere = true;
    } else {
      result.lowLatencyNote = "Low-latency mode refused by " + path + ": " + errnoText(errno);
    }
  } else {
    result.lowLatencyNote = "Low-latency mode not offered by " + path + ": " + errnoText(errno);
  }
  return true;
}

// A port this program holds already: a copy of its descriptor keeps the hold
// (the flock and TIOCEXCL), where a second open would meet them as another's.
SerialOpen takeOver(FdLink& current, const wxString& path) {
  const int fd = fcntl(current.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return openFailure(openFailureText("port " + path, pathBytes(path), err), err);
  }
  SerialOpen result;
  bool lowLatencySetHere = false;
  if (!configure(fd, path, result, lowLatencySetHere)) {
    const int err = errno;
    ::close(fd);
    return openFailure(path + " is not a serial port: " + errnoText(err), err);
  }
  result.link.reset(new FdLink(fd, path, true));
  current.passRestoreTo(*result.link);
  if (lowLatencySetHere) result.link->restoreAtClose(result.link->foundSettings(), true);
  return result;
}

}  // namespace

SerialOpen openSerialPort(const wxString& path, FdLink* current) {
  if (current && current->isOpen() && current->restoresAtClose() &&
      (current->device() == path || sameDevice(current->descriptor(), path))) {
    if (!hungUp(current->descriptor())) return takeOver(*current, path);
    // Unplugged: its hold is worth nothing, and must not stand in the way.
    current->close();
  }

  const std::string bytes = pathBytes(path);
  const int fd = open(bytes.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // EBUSY: another program holds it with TIOCEXCL.
    if (err == EBUSY) return openFailure(inUseText(path), err);
    return openFailure(openFailureText("port " + path, bytes, err), err);
  }
  // Nothing is changed on the port before it is known to be ours alone.
  if (isOwnTerminal(fd)) {
    ::close(fd);
    return openFailure("Port refused: " + portNameOf(path) + " is this program's own terminal", 0);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return openFailure(inUseText(path), EBUSY);
  }
  termios found;
  if (tcgetattr(fd, &found) != 0) {
    const int err = errno;
    ::close(fd);
    return openFailure(path + " is not a serial port: " + errnoText(err), err);
  }
  // Root passes TIOCEXCL (CAP_SYS_ADMIN); the flock holds for it too.
  ioctl(fd, TIOCEXCL);

  SerialOpen result;
  bool lowLatencySetHere = false;
  if (!configure(fd, path, result, lowLatencySetHere)) {
    const int err = errno;
    tcsetattr(fd, TCSANOW, &found);
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    return openFailure(path + " is not a serial port: " + errnoText(err), err);
  }
  result.link.reset(new FdLink(fd, path, true));
  result.link->restoreAtClose(found, lowLatencySetHere);
  return result;
}
