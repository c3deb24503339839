// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReplyParser.h"

#include <climits>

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
