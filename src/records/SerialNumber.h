// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SERIALNUMBER_H
#define SERIALNUMBER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ImageFill.h"

// How a serial number lies in the flash: little or big endian binary, packed
// BCD (most significant digits first) or zero-padded ASCII decimal digits.
enum class SerialFormat { Le, Be, Bcd, Ascii };

// "le", "be", "bcd", "ascii".
const char* serialFormatName(SerialFormat format);
// One of the names above (any case); false for anything else.
bool parseSerialFormat(const std::string& name, SerialFormat& format);

constexpr unsigned kMinSerialSize = 1;
constexpr unsigned kMaxSerialSize = 8;

// The largest number `size` bytes hold in `format` (size 1 to 8).
std::uint64_t serialMaximum(unsigned size, SerialFormat format);

struct SerialBytes {
  bool ok = false;
  std::vector<unsigned char> bytes;
  // "serial number 256 does not fit 1 byte as le (at most 255)".
  std::string error;
};
SerialBytes encodeSerial(std::uint64_t value, unsigned size, SerialFormat format);

// Writes `bytes` at `address` into `image`. The bytes there must be gaps or
// 0xFF unless `overwrite`; an address past the image's end extends it with
// its fill; address + size must lie within `flashSize`. The serial bytes
// count as record bytes afterwards: a verify compares them.
struct SerialPlacement {
  bool ok = false;
  std::string error;
};
SerialPlacement placeSerial(FilledImage& image, std::size_t address,
                            const std::vector<unsigned char>& bytes, std::size_t flashSize,
                            bool overwrite);

// A number as the user writes it: decimal, or hex after 0x. False for
// anything else, a sign or a number above 2^64 - 1 included.
bool parseSerialValue(const std::string& text, std::uint64_t& value);

// A serial list file: one value a line; blank lines and # comments (whole
// lines, or after a value) are skipped. A value that repeats is an error,
// like a file that holds none.
struct SerialList {
  bool ok = false;
  std::vector<std::uint64_t> values;
  // "serials.txt line 4: 'x12' is not a number".
  std::string error;
};
SerialList readSerialList(const std::string& path);
SerialList parseSerialList(const std::string& text, const std::string& name);

#endif
