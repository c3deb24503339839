// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPLYPARSER_H
#define REPLYPARSER_H

#include <cstddef>
#include <string>

// --- Link timing. 9600 baud 8N1: ten bits on the wire per byte. ---
constexpr double kByteTimeMs = 10.0 * 1000.0 / 9600.0;
// How long the adapter may take to start and finish a reply, on top of the
// wire time of the command and of a full reply buffer. A USB-serial bridge
// adds milliseconds, not seconds, so a second means the adapter is gone.
constexpr int kReplyTimeoutMs = 1000;
// Chip erase: the adapter answers "e" only when the chip is done, which takes
// the AT89S8253 longer than the others; widened well past the datasheets.
constexpr int kEraseReplyTimeoutMs = 5000;
// "b": the adapter may read the whole flash to count the bytes in use.
constexpr int kCountReplyTimeoutMs = 5000;
// The closing commands sent once more after a failed exchange: an adapter
// that still listens answers at once, and one that does not must not hold
// the end of the run for long.
// The bound is the whole exchange's: the reply wait, then a drain of at most
// kReleaseDrainMs for a late reply.
constexpr int kReleaseReplyTimeoutMs = 200;
constexpr int kReleaseDrainMs = 20;
// A reply holds at most 49 digits and its terminator.
constexpr std::size_t kReplyBufferSize = 50;
// A command is at most 19 bytes (the longest sent is 12).
constexpr std::size_t kCommandBufferSize = 20;

// How long the line must stay quiet before an operation's first command (and
// after a failed exchange), so that a late reply or a stray byte cannot answer
// the next command: a few byte times, widened for a USB bridge that holds
// bytes for its latency timer.
constexpr int kDrainQuietMs = 20;
// After an exchange that got no reply in time, a reply may still be on its
// way: the line must stay quiet longer before the next command.
constexpr int kDrainAfterTimeoutMs = 150;
// An adapter that never stops talking is not drained for longer than this.
constexpr int kDrainMaxMs = 500;

// '0' to '9'; every other byte (those above 127 included) ends a reply.
bool isNumber(char ch);

// Collects one reply byte by byte: digits, then one terminator of any value.
class ReplyParser {
 public:
  enum State { Incomplete, Complete, TooLong };
  State feed(unsigned char byte);
  // The decimal value of the digits (0 for none); saturates instead of wrapping.
  unsigned long value() const;
  void reset() { length = 0; }
  // Digits before the terminator, once Complete.
  std::size_t digits() const { return length > 0 ? length - 1 : 0; }
  // The byte that ended the reply, once Complete.
  unsigned char terminator() const { return static_cast<unsigned char>(buffer[length - 1]); }
  // The reply as received, for messages.
  std::string text() const { return std::string(buffer, length); }

 private:
  char buffer[kReplyBufferSize];
  std::size_t length = 0;
};

#endif
