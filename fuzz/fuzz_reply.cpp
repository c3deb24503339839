// SPDX-License-Identifier: GPL-3.0-or-later
// ReplyParser on arbitrary adapter bytes: feeding never touches memory past
// its buffer, each state follows from the digits seen so far, and value()
// is the decimal value of those digits, saturated.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ReplyParser.h"

namespace {

// What a parser holding these digits must report.
struct Expected {
  std::size_t digits = 0;
  unsigned long value = 0;
  bool saturated = false;

  void add(unsigned char byte) {
    ++digits;
    const unsigned long d = static_cast<unsigned long>(byte - '0');
    if (saturated || value > (ULONG_MAX - d) / 10) {
      saturated = true;
      value = ULONG_MAX;
    } else {
      value = value * 10 + d;
    }
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // On the heap, so AddressSanitizer sees any access beyond the object.
  std::unique_ptr<ReplyParser> parser(new ReplyParser);
  Expected expected;
  check(parser->value() == 0);

  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char byte = data[i];
    const ReplyParser::State state = parser->feed(byte);
    const bool digit = byte >= '0' && byte <= '9';
    check(isNumber(static_cast<char>(byte)) == digit);

    if (!digit) {
      // The terminator: the reply is the digits before it.
      check(state == ReplyParser::Complete);
      check(parser->value() == expected.value);
      parser->reset();
      expected = Expected();
      check(parser->value() == 0);
      continue;
    }
    expected.add(byte);
    if (expected.digits < kReplyBufferSize) {
      check(state == ReplyParser::Incomplete);
      check(parser->value() == expected.value);
      continue;
    }
    // A full buffer with no terminator: too long, and it stays so.
    check(state == ReplyParser::TooLong);
    check(parser->value() == expected.value);
    check(parser->feed('\r') == ReplyParser::TooLong);
    check(parser->feed('7') == ReplyParser::TooLong);
    check(parser->value() == expected.value);
    parser->reset();
    expected = Expected();
  }
  return 0;
}
