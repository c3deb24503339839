// SPDX-License-Identifier: GPL-3.0-or-later
#include "AdapterSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <random>

#include "ChipModel.h"

namespace zelmsim {

namespace {

using Nanos = int64_t;
constexpr Nanos kNever = INT64_MAX;
// 9600 baud 8N1: start bit, eight data bits and stop bit for every byte.
constexpr Nanos kByteTime = 10LL * 1000000000LL / 9600;
// What the pseudo-terminal itself adds in each direction (its buffer is
// handed on by a kernel worker: some 40 to 70 us here), which a real wire
// does not. The sim counts the program's bytes from about when they were
// written and hands its own over that much early, so that the program sees
// the timing of the wire and not of the test rig.
constexpr Nanos kPtyDelay = 40000;

Nanos monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

timespec toTimespec(Nanos ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return ts;
}

// Absolute deadlines: a late wake-up delays one byte, not all that follow.
void sleepUntil(Nanos deadline) {
  const timespec ts = toTimespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A fault that strikes the commands after the next `after` ones; -1 when off.
struct Fault {
  int after = -1;
  // Called once per command: true when this command is struck.
  bool due() {
    if (after < 0) return false;
    if (after == 0) return true;
    --after;
    return false;
  }
};

struct Timed {
  uint8_t byte;
  Nanos at;
};

}  // namespace

struct AdapterSim::Impl {
  explicit Impl(ChipKind kind) : chip(kind) {}

  mutable std::mutex mu;
  mutable std::condition_variable changed;

  // Guarded by mu.
  ChipModel chip;
  Terminator terminator = Terminator::CR;
  bool paced = false;
  std::map<char, std::deque<std::string>> queued;
  Fault mute, hangUp, garbage, stray, late, endSwitch, twice, pull, strayBefore, slow;
  Nanos lateBy = 0;
  Nanos slowBy = 0;
  std::string strayBytes;
  Terminator switchTo = Terminator::CR;
  std::mt19937 rng{1};
  std::string received, sent, ignored;
  std::deque<Exchange> exchanges;
  std::size_t recordLimit = AdapterSim::kDefaultRecordLimit;
  std::size_t heard = 0;
  bool hungUp = false;
  std::string path;

  // The link. Set up by start() before the thread runs, then the thread's own
  // until stop() has joined it.
  int master = -1;
  int slave = -1;  // held open so the master never sees the program's last close
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  CommandParser parser;
  std::deque<Timed> incoming;  // paced: bytes still on the wire towards the adapter
  std::deque<Timed> outgoing;  // reply bytes with the time each one leaves
  Nanos lastArrival = 0;
  Nanos lastDeparture = 0;
  bool hangUpNow = false;

  // Takes the link's descriptors and starts answering on them.
  void begin(int masterFd, int slaveFd, int wakeFd, const std::string& name);
  ChipKind kindNow() {
    std::lock_guard<std::mutex> lock(mu);
    return chip.kind();
  }
  void run();
  bool readIncoming();
  bool writeDue(Nanos now);
  void receive(uint8_t byte, Nanos at);
  // Called with mu held.
  std::size_t byteLimit() const { return recordLimit * AdapterSim::kRecordBytesPerExchange; }
  void record(std::string& into, const char* bytes, std::size_t n) const;
  std::string recorded(const std::string& from) const;
  void trimRecord();
  void pullChipIfDue();
  void schedule(const std::string& bytes, Nanos at, bool delayed = false);
  std::string normalReply(uint64_t value) const;
  void closeLink();
};

void AdapterSim::Impl::begin(int masterFd, int slaveFd, int wakeFd, const std::string& name) {
  master = masterFd;
  slave = slaveFd;
  wake = wakeFd;
  parser.reset();
  incoming.clear();
  outgoing.clear();
  lastArrival = lastDeparture = 0;
  hangUpNow = false;
  stopping = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    path = name;
    hungUp = false;
  }
  thread = std::thread([this] { run(); });
}

void AdapterSim::Impl::run() {
  prctl(PR_SET_TIMERSLACK, 1UL);
  bool writeBlocked = false;
  while (!stopping.load()) {
    const Nanos now = monotonicNow();
    {
      std::lock_guard<std::mutex> lock(mu);
      while (!hangUpNow && !incoming.empty() && incoming.front().at <= now) {
        receive(incoming.front().byte, incoming.front().at);
        incoming.pop_front();
      }
    }
    if (hangUpNow) break;
    if (!writeBlocked) writeBlocked = !writeDue(now);

    Nanos next = incoming.empty() ? kNever : incoming.front().at;
    if (!writeBlocked && !outgoing.empty()) next = std::min(next, outgoing.front().at);
    const Nanos before = monotonicNow();
    if (next <= before) continue;

    pollfd fds[2] = {{wake, POLLIN, 0},
                     {master, static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0)), 0}};
    timespec timeout;
    if (next != kNever) timeout = toTimespec(next - before);
    const int n = ppoll(fds, 2, next == kNever ? nullptr : &timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      sleepUntil(next);
      continue;
    }
    if (fds[0].revents) {
      uint64_t count;
      while (read(wake, &count, sizeof count) > 0) {
      }
      continue;
    }
    if (fds[1].revents & POLLOUT) writeBlocked = false;
    const bool alive = (fds[1].revents & POLLIN) ? readIncoming() : true;
    if (!alive || (!(fds[1].revents & POLLIN) && (fds[1].revents & (POLLHUP | POLLERR)))) {
      // No slave side open (ours is, so this should not happen): wait for
      // stop rather than spin on the hang-up.
      pollfd w{wake, POLLIN, 0};
      poll(&w, 1, 10);
    }
  }
  if (hangUpNow) {
    // Under the lock, so that whoever saw the hang-up also sees hungUp().
    std::lock_guard<std::mutex> lock(mu);
    closeFd(master);
    closeFd(slave);
    hungUp = true;
    changed.notify_all();
  }
}

// False when the master side reads as hung up.
bool AdapterSim::Impl::readIncoming() {
  uint8_t buf[512];
  const ssize_t n = read(master, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  const Nanos now = monotonicNow();
  std::lock_guard<std::mutex> lock(mu);
  for (ssize_t i = 0; i < n; ++i) {
    if (paced) {
      // A byte is in only once its ten bits have crossed the wire, after the one before it.
      lastArrival = std::max(now - kPtyDelay, lastArrival) + kByteTime;
      incoming.push_back({buf[i], lastArrival});
    } else if (!incoming.empty()) {
      incoming.push_back({buf[i], now});
    } else if (!hangUpNow) {
      receive(buf[i], now);
    }
  }
  return true;
}

// Writes the bytes whose time has come; false when the pty takes no more.
bool AdapterSim::Impl::writeDue(Nanos now) {
  while (!outgoing.empty() && outgoing.front().at <= now) {
    uint8_t buf[512];
    std::size_t n = 0;
    while (n < sizeof buf && n < outgoing.size() && outgoing[n].at <= now) {
      buf[n] = outgoing[n].byte;
      ++n;
    }
    const ssize_t w = write(master, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      outgoing.clear();
      return true;
    }
    outgoing.erase(outgoing.begin(), outgoing.begin() + w);
    std::lock_guard<std::mutex> lock(mu);
    record(sent, reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return true;
}

// One byte reaches the adapter at `at`. Called with mu held.
void AdapterSim::Impl::receive(uint8_t byte, Nanos at) {
  const char ch = static_cast<char>(byte);
  record(received, &ch, 1);
  const CommandParser::Result r = parser.feed(byte);
  record(ignored, r.ignored.data(), r.ignored.size());
  if (!r.complete) return;

  pullChipIfDue();
  const uint64_t value = chip.execute(r.letter, r.number);
  // Every fault counts every command, whether or not another one strikes it.
  const bool hang = hangUp.due();
  const bool muted = mute.due();
  const bool junk = garbage.due();
  const bool strayDue = stray.due();
  const bool lateDue = late.due();
  const bool switchDue = endSwitch.due();
  const bool twiceDue = twice.due();
  const bool strayBeforeDue = strayBefore.due();
  // Once struck, every reply after is slow.
  const bool slowDue = slow.due();

  if (switchDue) {
    terminator = switchTo;
    endSwitch.after = -1;
  }
  Exchange ex{r.command, std::string()};
  if (hang) {
    hangUp.after = -1;
    hangUpNow = true;
  } else if (!muted) {
    auto q = queued.find(r.letter);
    if (q != queued.end() && !q->second.empty()) {
      ex.reply = q->second.front();
      q->second.pop_front();
    } else if (junk) {
      ex.reply = garbageBurst(rng);
    } else {
      ex.reply = normalReply(value);
    }
    if (strayDue) {
      ex.reply += '\n';
      stray.after = -1;
    }
    if (twiceDue) {
      ex.reply += ex.reply;
      twice.after = -1;
    }
    if (strayBeforeDue) {
      ex.reply = strayBytes + ex.reply;
      strayBefore.after = -1;
    }
    if (lateDue) late.after = -1;
    const Nanos delay = (lateDue ? lateBy : 0) + (slowDue ? slowBy : 0);
    schedule(ex.reply, at + delay, lateDue || slowDue);
  }
  ++heard;
  if (recordLimit > 0) {
    if (exchanges.size() >= recordLimit) exchanges.pop_front();
    exchanges.push_back(std::move(ex));
  }
  changed.notify_all();
}

// Keeps at least the last byteLimit() bytes; trimmed only once twice as many
// have piled up, so that a byte costs no copy of the whole record.
void AdapterSim::Impl::record(std::string& into, const char* bytes, std::size_t n) const {
  const std::size_t limit = byteLimit();
  if (limit == 0 || n == 0) return;
  into.append(bytes, n);
  if (into.size() > 2 * limit) into.erase(0, into.size() - limit);
}

std::string AdapterSim::Impl::recorded(const std::string& from) const {
  const std::size_t limit = byteLimit();
  return from.size() > limit ? from.substr(from.size() - limit) : from;
}

void AdapterSim::Impl::trimRecord() {
  while (exchanges.size() > recordLimit) exchanges.pop_front();
  for (std::string* r : {&received, &sent, &ignored}) {
    *r = recorded(*r);
    r->shrink_to_fit();
  }
  exchanges.shrink_to_fit();
}

// The board goes before the struck command acts: that command already finds no chip.
void AdapterSim::Impl::pullChipIfDue() {
  if (!pull.due()) return;
  pull.after = -1;
  chip.setPresent(false);
}

void AdapterSim::Impl::schedule(const std::string& bytes, Nanos at, bool delayed) {
  for (char ch : bytes) {
    Nanos when = delayed ? at : 0;
    if (paced) {
      when = std::max(at, lastDeparture) + kByteTime;
      lastDeparture = when;
      when -= kPtyDelay;
    }
    outgoing.push_back({static_cast<uint8_t>(ch), when});
  }
}

std::string AdapterSim::Impl::normalReply(uint64_t value) const {
  std::string s = std::to_string(value);
  switch (terminator) {
    case Terminator::CR:
      return s + '\r';
    case Terminator::LF:
      return s + '\n';
    case Terminator::CRLF:
      return s + "\r\n";
  }
  return s + '\r';
}

void AdapterSim::Impl::closeLink() {
  std::lock_guard<std::mutex> lock(mu);
  if (master >= 0) hungUp = true;
  closeFd(master);
  closeFd(slave);
  closeFd(wake);
}

AdapterSim::AdapterSim(ChipKind kind) : impl(new Impl(kind)) {}

AdapterSim::~AdapterSim() {
  stop();
  delete impl;
}

bool AdapterSim::start() {
  if (impl->thread.joinable()) return true;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return false;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return false;
  }
  // Raw from the start: until the program applies its own settings, nothing
  // may be echoed or translated.
  termios t;
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
  }
  const int flags = fcntl(master, F_GETFL);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0 || wake < 0) {
    if (wake >= 0) close(wake);
    close(slave);
    close(master);
    return false;
  }

  impl->begin(master, slave, wake, name);
  return true;
}

int AdapterSim::startInProcess() {
  if (impl->thread.joinable()) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  impl->begin(ends[0], -1, wake, "sim:" + std::string(chipKindName(impl->kindNow())));
  return ends[1];
}

void AdapterSim::stop() {
  if (impl->thread.joinable()) {
    impl->stopping = true;
    const uint64_t one = 1;
    if (write(impl->wake, &one, sizeof one) < 0) {
      // The counter is far from full; a failed wake-up still ends at the next byte.
    }
    impl->thread.join();
  }
  impl->closeLink();
}

std::string AdapterSim::slavePath() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->path;
}

std::string AdapterSim::portName() const {
  const std::string p = slavePath();
  return p.compare(0, 5, "/dev/") == 0 ? p.substr(5) : p;
}

ChipKind AdapterSim::kind() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->chip.kind();
}

std::vector<uint8_t> AdapterSim::flash() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->chip.flash();
}

void AdapterSim::setFlash(const std::vector<uint8_t>& bytes, std::size_t at) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->chip.setFlash(bytes, at);
}

void AdapterSim::eraseFlash() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->chip.erase();
}

uint8_t AdapterSim::programmedLockBits() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->chip.programmedLockBits();
}

void AdapterSim::setProgrammedLockBits(uint8_t bits) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->chip.setProgrammedLockBits(bits);
}

std::size_t AdapterSim::usedSize() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->chip.usedSize();
}

void AdapterSim::setTerminator(Terminator terminator) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->terminator = terminator;
}

void AdapterSim::setPaced(bool paced) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->paced = paced;
}

void AdapterSim::queueReply(char letter, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->queued[letter].push_back(bytes);
}

void AdapterSim::muteAfter(int commands) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->mute.after = std::max(commands, 0);
}

void AdapterSim::hangUpAfter(int commands) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->hangUp.after = std::max(commands, 0);
}

void AdapterSim::garbageAfter(int commands, uint32_t seed) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->garbage.after = std::max(commands, 0);
  impl->rng.seed(seed);
}

void AdapterSim::strayByteAfter(int commands) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->stray.after = std::max(commands, 0);
}

void AdapterSim::lateReplyAfter(int commands, int delayMs) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->late.after = std::max(commands, 0);
  impl->lateBy = static_cast<Nanos>(delayMs) * 1000000LL;
}

void AdapterSim::terminatorAfter(int commands, Terminator terminator) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->endSwitch.after = std::max(commands, 0);
  impl->switchTo = terminator;
}

void AdapterSim::answerTwiceAfter(int commands) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->twice.after = std::max(commands, 0);
}

void AdapterSim::strayBeforeReplyAfter(int commands, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->strayBefore.after = std::max(commands, 0);
  impl->strayBytes = bytes;
}

void AdapterSim::slowRepliesAfter(int commands, int delayMs) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->slow.after = std::max(commands, 0);
  impl->slowBy = static_cast<Nanos>(delayMs) * 1000000LL;
}

void AdapterSim::removeChipAfter(int commands) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->pull.after = std::max(commands, 0);
}

void AdapterSim::removeChip() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->chip.setPresent(false);
}

void AdapterSim::placeNewChip() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->chip.erase();
  impl->chip.setPresent(true);
}

bool AdapterSim::chipPresent() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->chip.present();
}

void AdapterSim::clearFaults() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->mute = impl->hangUp = impl->garbage = impl->stray = impl->late = impl->endSwitch =
      impl->twice = impl->pull = impl->strayBefore = impl->slow = Fault();
}

void AdapterSim::setRecordLimit(std::size_t exchanges) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->recordLimit = exchanges;
  impl->trimRecord();
}

std::size_t AdapterSim::recordLimit() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->recordLimit;
}

std::string AdapterSim::received() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->recorded(impl->received);
}

std::string AdapterSim::sent() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->recorded(impl->sent);
}

std::string AdapterSim::ignored() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->recorded(impl->ignored);
}

std::vector<Exchange> AdapterSim::exchanges() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return std::vector<Exchange>(impl->exchanges.begin(), impl->exchanges.end());
}

std::size_t AdapterSim::commandCount() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->heard;
}

std::vector<std::string> AdapterSim::commands() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  std::vector<std::string> out;
  out.reserve(impl->exchanges.size());
  for (const Exchange& e : impl->exchanges) out.push_back(e.command);
  return out;
}

void AdapterSim::clearRecording() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->received.clear();
  impl->sent.clear();
  impl->ignored.clear();
  impl->exchanges.clear();
  impl->heard = 0;
}

bool AdapterSim::waitForCommands(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl->mu);
  return impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this, count] { return impl->heard >= count; });
}

bool AdapterSim::hungUp() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->hungUp;
}

}  // namespace zelmsim
