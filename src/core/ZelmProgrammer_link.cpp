// The serial link: opening the adapter's port and one exchange at a time.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ActivityLog.h"
#include "ZelmProgrammer.h"

std::atomic<bool> mayRun{true};

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so poll never wakes early.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>((left.count() + 999) / 1000);
}

// Waits for `events` on fd; returns the revents, 0 on timeout, -1 with errno on error.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, msUntil(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool isNumber(char ch) { return ch >= '0' && ch <= '9'; }

ReplyParser::State ReplyParser::feed(unsigned char byte) {
  if (length >= kReplyBufferSize) return TooLong;
  buffer[length++] = static_cast<char>(byte);
  if (!isNumber(static_cast<char>(byte))) return Complete;
  return length >= kReplyBufferSize ? TooLong : Incomplete;
}

unsigned long ReplyParser::value() const {
  unsigned long v = 0;
  for (std::size_t i = 0; i < length && isNumber(buffer[i]); ++i) {
    const unsigned long digit = static_cast<unsigned long>(buffer[i] - '0');
    if (v > (ULONG_MAX - digit) / 10) return ULONG_MAX;
    v = v * 10 + digit;
  }
  return v;
}

ZelmProgrammer::ZelmProgrammer() : comDevice("Not selected") { mayRun = true; }

ZelmProgrammer::~ZelmProgrammer() { closePort(); }

void ZelmProgrammer::setComDevice(const wxString& comDeviceToSet) {
  comDevice = "/dev/" + comDeviceToSet;
}

void ZelmProgrammer::setSerialDescripter(int fdToSset) {
  if (fdToSset == fd) return;
  closePort();
  fd = fdToSset;
  ownsFd = false;
}

void ZelmProgrammer::closePort() {
  if (ownsFd && fd >= 0) {
    close(fd);
    fd = -1;
  }
  ownsFd = false;
}

void ZelmProgrammer::discardStaleInput() {
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

void ZelmProgrammer::setJobEnable(bool enable) { mayRun = enable; }

void ZelmProgrammer::log(const wxString& logline, bool clear) { writeLogEntry(logline, clear); }

int ZelmProgrammer::setupComm() {
  log("Opening port " + comDevice, false);
  if (!comDevice.StartsWith("/dev/")) return -1;

  // The new descriptor is opened before the old one is closed, so the device
  // never sees a last close in between (no hang-up of the adapter).
  const int opened = open(comDevice.fn_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int previous = ownsFd ? fd : -1;
  if (opened < 0) {
    const int err = errno;
    if (previous >= 0) close(previous);
    fd = -1;
    ownsFd = false;
    log("Could not open " + comDevice + ": " + errnoText(err), false);
    return -1;
  }

  termios newtio;
  std::memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  termios current;
  if (tcgetattr(opened, &current) != 0 || tcflush(opened, TCIOFLUSH) != 0 ||
      tcsetattr(opened, TCSANOW, &newtio) != 0) {
    const int err = errno;
    close(opened);
    if (previous >= 0) close(previous);
    fd = -1;
    ownsFd = false;
    log(comDevice + " is not a serial port: " + errnoText(err), false);
    return -1;
  }

  if (previous >= 0) close(previous);
  fd = opened;
  ownsFd = true;
  log(wxString::Format("Port Opend. fd:  %d", fd), false);
  return fd;
}

LinkResult ZelmProgrammer::sendSerialCommand(const wxString& command, bool reply, int timeoutMs) {
  const wxScopedCharBuffer bytes = command.utf8_str();
  return exchange(bytes.data(), bytes.length(), reply, timeoutMs);
}

LinkResult ZelmProgrammer::sendSerialCommand(const char* command, bool reply, int timeoutMs) {
  return exchange(command, std::strlen(command), reply, timeoutMs);
}

LinkResult ZelmProgrammer::exchange(const char* bytes, std::size_t length, bool reply,
                                    int timeoutMs) {
  // Texts are built only when something failed: this runs once per flash byte.
  const auto quoted = [&] { return "\"" + wxString::FromUTF8(bytes, length) + "\""; };
  const auto failure = [this](const wxString& why) {
    log(why, false);
    return LinkResult::fail(why);
  };
  const auto hungUp = [&] {
    return failure("Adapter hung up while answering " + quoted() + " (" + comDevice + ")");
  };

  if (fd < 0) return failure("Port not open, could not send " + quoted() + " (" + comDevice + ")");
  if (length == 0 || length >= kCommandBufferSize)
    return failure(wxString::Format("Command %s has %zu bytes, the adapter takes 1 to %zu",
                                    quoted(), length, kCommandBufferSize - 1));

  // Wire time of the command and of a full reply, then the adapter's own latency.
  const auto wireMs = static_cast<long>((length + kReplyBufferSize) * kByteTimeMs) + 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs + wireMs);

  for (;;) {
    const ssize_t n = write(fd, bytes, length);
    if (n > 0) bytesSent += static_cast<unsigned long long>(n);
    if (n == static_cast<ssize_t>(length)) break;
    if (n >= 0)
      return failure(wxString::Format("Only %zd of %zu bytes of %s reached %s", n, length, quoted(),
                                      comDevice));
    if (errno == EINTR) continue;
    if (errno != EAGAIN)
      return failure("Could not send " + quoted() + " to " + comDevice + ": " + errnoText(errno));
    const int ready = waitFor(fd, POLLOUT, deadline);
    if (ready == 0) return failure("Adapter took no data for " + quoted() + " (" + comDevice + ")");
    if (ready < 0 || (ready & (POLLERR | POLLHUP | POLLNVAL)))
      return failure("Adapter hung up while " + quoted() + " was sent (" + comDevice + ")");
  }
  if (!reply) return LinkResult::success(0);

  // One byte per read: what follows the terminator belongs to the next reply.
  ReplyParser parser;
  for (;;) {
    const int ready = waitFor(fd, POLLIN, deadline);
    if (ready == 0)
      return failure(wxString::Format("No reply from adapter to %s within %d ms (%s)", quoted(),
                                      timeoutMs, comDevice));
    if (ready < 0) return failure("Waiting on " + comDevice + " failed: " + errnoText(errno));
    if (!(ready & POLLIN)) return hungUp();

    unsigned char byte;
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) {
      ++bytesReceived;
      const ReplyParser::State state = parser.feed(byte);
      if (state == ReplyParser::Complete) return LinkResult::success(parser.value());
      if (state == ReplyParser::TooLong)
        return failure(
            wxString::Format("Reply to %s longer than %zu digits", quoted(), kReplyBufferSize - 1));
      continue;
    }
    // Readable but nothing to read: with VMIN and VTIME 0 that is the end of a
    // hung-up port (a terminal read returns 0, not EAGAIN, while empty).
    if (n == 0) return hungUp();
    if (n < 0 && errno == EIO) return hungUp();
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return failure("Read from " + comDevice + " failed after " + quoted() + ": " +
                     errnoText(errno));
    // A descriptor that keeps saying "readable" must not hold the exchange past its bound.
    if (Clock::now() >= deadline)
      return failure(wxString::Format("No reply from adapter to %s within %d ms (%s)", quoted(),
                                      timeoutMs, comDevice));
  }
}

LinkResult ZelmProgrammer::clock_command(unsigned long command) {
  char text[kCommandBufferSize];
  const int length = std::snprintf(text, sizeof text, "c%luc", command & 0xFFFFFFFFUL);
  return exchange(text, static_cast<std::size_t>(length), true, kReplyTimeoutMs);
}

LinkResult ZelmProgrammer::resetPort() {
  const LinkResult r = sendSerialCommand("r", true);
  if (!r) return r;
  log("Closing Parallel Port and making RESET LOW ", false);
  return r;
}
