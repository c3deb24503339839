// SPDX-License-Identifier: GPL-3.0-or-later
// The serial link: opening the adapter's port and one exchange at a time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ActivityLog.h"
#include "FileIo.h"
#include "JobResult.h"
#include "ReplyParser.h"
#include "StopToken.h"
#include "ZelmProgrammer.h"

namespace {

using Clock = LinkClock;

// Bytes of one reply follow each other within a byte time (1.04 ms); a USB
// bridge in low-latency mode adds about one millisecond.
constexpr int kFollowingByteMs = 4;

// A reply as a user can read it in a message: control bytes and bytes above 127 escaped.
wxString printable(const std::string& bytes) {
  wxString out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
      out += static_cast<char>(c);
    else
      out += wxString::Format("\\x%02X", c);
  }
  return out;
}

}  // namespace

ZelmProgrammer::ZelmProgrammer()
    : comDevice("Not selected"), logFile(kLogFileName), stop(std::make_shared<StopToken>()) {}

ZelmProgrammer::~ZelmProgrammer() { closePort(); }

void ZelmProgrammer::setComDevice(const wxString& comDeviceToSet) {
  // A full path (a /dev/serial/by-id name, a fixture's link outside /dev)
  // stands as it is typed.
  comDevice = comDeviceToSet.StartsWith("/") ? comDeviceToSet : "/dev/" + comDeviceToSet;
}

void ZelmProgrammer::setSerialDescripter(int fdToSset) {
  if (link && link->descriptor() == fdToSset) return;
  closePort();
  if (fdToSset >= 0) link = std::make_shared<FdLink>(fdToSset, comDevice, false);
}

int ZelmProgrammer::getSerialDescripter() const { return link ? link->descriptor() : -1; }

void ZelmProgrammer::setLink(std::shared_ptr<Link> linkToUse) {
  closePort();
  link = std::move(linkToUse);
  learnedTerminator = -1;
  lastEndedInCr = false;
  lastCommand.clear();
}

void ZelmProgrammer::closePort() {
  quietKnown = false;
  // A link shared with another engine stays open for it.
  if (link && link.use_count() == 1 && openedHere) link->close();
  link.reset();
  openedHere = false;
}

void ZelmProgrammer::beginOperation() {
  // Right after an operation found the line quiet, a drain would only wait
  // that quiet time again.
  const bool justQuiet =
      quietKnown && Clock::now() - quietAt < std::chrono::milliseconds(kDrainQuietMs);
  if (link && !justQuiet) link->drain(kDrainQuietMs, kDrainMaxMs);
  quietKnown = false;
  learnedTerminator = -1;
  lastEndedInCr = false;
  lastCommand.clear();
}

void ZelmProgrammer::log(const wxString& logline, bool clear) {
  if (!logFile.empty()) writeLogEntryTo(pathBytes(logFile), logline, clear);
}

int ZelmProgrammer::setupComm() {
  log("Opening port " + comDevice, false);
  // "Not selected" is no path.
  if (!comDevice.StartsWith("/")) return -1;

  // The new port is opened before the old one is closed, so the device never
  // sees a last close in between (no hang-up of the adapter).
  FdLink* held = openedHere ? dynamic_cast<FdLink*>(link.get()) : nullptr;
  SerialOpen opened = openSerialPort(comDevice, held);
  // Taken over, the port never left this program: what was known of its line holds.
  const bool keptQuiet =
      quietKnown && opened.link && held && held->isOpen() && !held->restoresAtClose();
  closePort();
  quietKnown = keptQuiet;
  learnedTerminator = -1;
  lastEndedInCr = false;
  lastCommand.clear();
  if (!opened.link) {
    lastOpenFailure = opened.failure;
    lastLowLatencyNote.clear();
    lastOpenErrno = opened.err;
    log(opened.failure, false);
    return -1;
  }
  lastOpenFailure.clear();
  lastOpenErrno = 0;
  link = std::move(opened.link);
  openedHere = true;
  log(wxString::Format("Port Opend. fd:  %d", link->descriptor()), false);
  log(opened.lowLatencyNote, false);
  lastLowLatencyNote = opened.lowLatencyNote;
  return link->descriptor();
}

LinkResult ZelmProgrammer::sendSerialCommand(const wxString& command, bool reply, int timeoutMs) {
  const wxScopedCharBuffer bytes = command.utf8_str();
  return exchange(bytes.data(), bytes.length(), reply, timeoutMs);
}

LinkResult ZelmProgrammer::sendSerialCommand(const char* command, bool reply, int timeoutMs) {
  return exchange(command, std::strlen(command), reply, timeoutMs);
}

bool ZelmProgrammer::reopenForDetection() {
  if (link && !openedHere) return true;
  return setupComm() >= 0;
}

LinkResult ZelmProgrammer::failed(const wxString& why, int quietMs) {
  log(why, false);
  // A late reply or the rest of a garbled one must not answer the next command.
  if (link && link->isOpen()) link->drain(quietMs, releasing ? kReleaseDrainMs : kDrainMaxMs);
  return LinkResult::fail(why);
}

LinkResult ZelmProgrammer::exchange(const char* bytes, std::size_t length, bool reply,
                                    int timeoutMs) {
  // Texts are built only when something failed: this runs once per flash byte.
  const auto quoted = [&] { return "\"" + wxString::FromUTF8(bytes, length) + "\""; };
  const wxString& device = link ? link->device() : comDevice;
  // The closing commands after a failure: the whole exchange, the drain of
  // a late reply included, within kReleaseReplyTimeoutMs.
  const int replyMs = releasing ? kReleaseReplyTimeoutMs - kReleaseDrainMs : timeoutMs;
  const int afterTimeoutMs = releasing ? kReleaseDrainMs : kDrainAfterTimeoutMs;
  const auto noReply = [&](const std::string& begun) {
    if (!begun.empty())
      return failed(wxString::Format("Reply from adapter to %s began with \"%s\" and did not end "
                                     "within %d ms (%s)",
                                     quoted(), printable(begun), replyMs, device),
                    afterTimeoutMs);
    return failed(wxString::Format("No reply from adapter to %s within %d ms (%s)", quoted(),
                                   replyMs, device),
                  afterTimeoutMs);
  };

  quietKnown = false;
  commandWentOut = false;
  if (!link || !link->isOpen())
    return failed("Port not open, could not send " + quoted() + " (" + device + ")");
  if (length == 0 || length >= kCommandBufferSize)
    return failed(wxString::Format("Command %s has %zu bytes, the adapter takes 1 to %zu", quoted(),
                                   length, kCommandBufferSize - 1));

  // Bytes here before the command goes out answer nothing asked: a reply that
  // went on, or one too many. One read that never waits (once per flash byte).
  bool lineFeedDue = lastEndedInCr;
  char early[kReplyBufferSize];
  std::size_t waiting = link->takeWaiting(early, sizeof early);
  std::size_t from = 0;
  if (waiting > 0 && lineFeedDue && early[0] == '\n') {
    from = 1;
    lineFeedDue = false;
    ++bytesReceived;
  }
  if (waiting > from)
    return failed("Garbled reply from adapter: \"" +
                  printable(std::string(early + from, waiting - from)) + "\" was waiting before " +
                  quoted() + " was sent (" + device + ")");

  // Wire time of the command and of a full reply, then the adapter's own latency.
  const auto wireMs =
      releasing ? 0L : static_cast<long>((length + kReplyBufferSize) * kByteTimeMs) + 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(replyMs + wireMs);

  const LinkIo sent = link->send(bytes, length, deadline);
  if (sent) bytesSent += length;
  commandWentOut = static_cast<bool>(sent);
  if (sent.kind == LinkIo::Timeout)
    return failed("Adapter took no data for " + quoted() + " (" + device + ")");
  if (sent.kind == LinkIo::HungUp)
    return failed("Adapter hung up while " + quoted() + " was sent (" + device + ")");
  if (sent.kind == LinkIo::Failed)
    return failed("Could not send " + quoted() + " to " + device + ": " + errnoText(sent.err));
  if (!reply) return LinkResult::success(0);

  ReplyParser parser;
  bool first = true;
  for (;;) {
    unsigned char byte;
    const LinkIo got = link->receive(byte, deadline);
    if (got.kind == LinkIo::Timeout) return noReply(parser.text());
    if (got.kind == LinkIo::HungUp)
      return failed("Adapter hung up while answering " + quoted() + " (" + device + ")");
    if (got.kind == LinkIo::Failed)
      return failed("Read from " + device + " failed after " + quoted() + ": " +
                    errnoText(got.err));
    ++bytesReceived;
    // The line feed of a CR LF adapter comes after its reply was complete.
    if (first && byte == '\n' && lineFeedDue) {
      first = false;
      continue;
    }
    first = false;

    const ReplyParser::State state = parser.feed(byte);
    if (state == ReplyParser::Incomplete) continue;
    if (state == ReplyParser::TooLong)
      return failed(
          wxString::Format("Reply to %s longer than %zu digits", quoted(), kReplyBufferSize - 1));

    // Every reply is a number and one terminator, the same byte all through
    // an operation: anything else is an adapter out of step or talking garbage.
    const int terminator = parser.terminator();
    if (parser.digits() == 0) {
      // The rest of it, for the message: "ERR", not "E".
      std::string shown = parser.text();
      while (shown.size() < kReplyBufferSize &&
             link->receive(byte, Clock::now() + std::chrono::milliseconds(kFollowingByteMs))) {
        ++bytesReceived;
        shown += static_cast<char>(byte);
        if (byte == '\r' || byte == '\n') break;
      }
      return failed("Garbled reply from adapter to " + quoted() + ": \"" + printable(shown) +
                    "\" holds no number (" + device + ")");
    }
    if (learnedTerminator >= 0 && terminator != learnedTerminator)
      return failed("Garbled reply from adapter to " + quoted() + ": \"" +
                    printable(parser.text()) + "\", where its replies end in \"" +
                    printable(std::string(1, static_cast<char>(learnedTerminator))) + "\" (" +
                    device + ")");
    learnedTerminator = terminator;
    lastEndedInCr = terminator == '\r';
    lastCommand.assign(bytes, length);
    lastReply = parser.text();
    return LinkResult::success(parser.value());
  }
}

LinkResult ZelmProgrammer::clock_command(unsigned long command) {
  char text[kCommandBufferSize];
  const int length = std::snprintf(text, sizeof text, "c%luc", command & 0xFFFFFFFFUL);
  return exchange(text, static_cast<std::size_t>(length), true, kReplyTimeoutMs);
}

LinkResult ZelmProgrammer::resetPort() {
  // Sent once: a failed "r" is not sent again by releaseAfterFailure.
  programmingMode = false;
  LinkResult r = sendSerialCommand("r", true);
  // One that never went out (bytes were waiting before it) is still due.
  if (!r && !commandWentOut) programmingMode = true;
  if (!r) return r;
  log("Closing Parallel Port and making RESET LOW ", false);
  const LinkResult quiet = endOperation();
  return quiet ? r : quiet;
}

LinkResult ZelmProgrammer::endOperation() {
  if (!link || !link->isOpen() || lastCommand.empty()) return LinkResult::success();
  // A stopped job takes no more replies, and its stop must not wait for the
  // line to stay quiet: the next operation drains it before its first command.
  if (stop && stop->requested()) {
    quietKnown = false;
    return LinkResult::success();
  }
  // A reply one too many comes a byte time or two after the last one; with
  // the replies shifted by it, this is where the adapter is found out.
  const Clock::time_point quietEnd = Clock::now() + std::chrono::milliseconds(kDrainQuietMs);
  bool lineFeedDue = lastEndedInCr;
  for (;;) {
    unsigned char byte;
    const LinkIo got = link->receive(byte, quietEnd);
    // Quiet, or gone: either way no reply went on.
    if (!got) {
      quietKnown = got.kind == LinkIo::Timeout;
      quietAt = Clock::now();
      return LinkResult::success();
    }
    ++bytesReceived;
    if (lineFeedDue && byte == '\n') {
      lineFeedDue = false;
      lastEndedInCr = false;
      continue;
    }
    // The rest of it, for the message: what follows within a few byte times.
    std::string more(1, static_cast<char>(byte));
    while (more.size() < kReplyBufferSize &&
           link->receive(byte, Clock::now() + std::chrono::milliseconds(kFollowingByteMs))) {
      ++bytesReceived;
      more += static_cast<char>(byte);
    }
    const wxString quoted =
        "\"" + wxString::FromUTF8(lastCommand.data(), lastCommand.size()) + "\"";
    return failed("Garbled reply from adapter to " + quoted + ": \"" + printable(lastReply) +
                  "\" went on with \"" + printable(more) + "\" after its terminator (" +
                  link->device() + ")");
  }
}
