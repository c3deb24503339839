// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialNumber.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

#include "FileIo.h"

namespace {

// A list of a million numbers is far more than a production run needs.
constexpr std::size_t kMaxListFile = 64u << 20;

std::uint64_t powerOf10(unsigned n) {
  std::uint64_t p = 1;
  for (unsigned i = 0; i < n; ++i) p *= 10;
  return p;
}

std::string trim(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

}  // namespace

const char* serialFormatName(SerialFormat format) {
  switch (format) {
    case SerialFormat::Le:
      return "le";
    case SerialFormat::Be:
      return "be";
    case SerialFormat::Bcd:
      return "bcd";
    case SerialFormat::Ascii:
      return "ascii";
  }
  return "le";
}

bool parseSerialFormat(const std::string& name, SerialFormat& format) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (SerialFormat f :
       {SerialFormat::Le, SerialFormat::Be, SerialFormat::Bcd, SerialFormat::Ascii})
    if (lower == serialFormatName(f)) {
      format = f;
      return true;
    }
  return false;
}

std::uint64_t serialMaximum(unsigned size, SerialFormat format) {
  if (size < kMinSerialSize) return 0;
  if (size > kMaxSerialSize) size = kMaxSerialSize;
  switch (format) {
    case SerialFormat::Le:
    case SerialFormat::Be:
      return size == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * size)) - 1;
    case SerialFormat::Bcd:
      return powerOf10(2 * size) - 1;
    case SerialFormat::Ascii:
      return powerOf10(size) - 1;
  }
  return 0;
}

SerialBytes encodeSerial(std::uint64_t value, unsigned size, SerialFormat format) {
  SerialBytes result;
  char text[160];
  if (size < kMinSerialSize || size > kMaxSerialSize) {
    std::snprintf(text, sizeof text, "serial number size %u: must be %u to %u bytes", size,
                  kMinSerialSize, kMaxSerialSize);
    result.error = text;
    return result;
  }
  const std::uint64_t maximum = serialMaximum(size, format);
  if (value > maximum) {
    std::snprintf(text, sizeof text,
                  "serial number %" PRIu64 " does not fit %u byte%s as %s (at most %" PRIu64 ")",
                  value, size, size == 1 ? "" : "s", serialFormatName(format), maximum);
    result.error = text;
    return result;
  }
  result.bytes.assign(size, 0);
  std::uint64_t rest = value;
  switch (format) {
    case SerialFormat::Le:
      for (unsigned i = 0; i < size; ++i, rest >>= 8)
        result.bytes[i] = static_cast<unsigned char>(rest & 0xFF);
      break;
    case SerialFormat::Be:
      for (unsigned i = size; i-- > 0; rest >>= 8)
        result.bytes[i] = static_cast<unsigned char>(rest & 0xFF);
      break;
    case SerialFormat::Bcd:
      for (unsigned i = size; i-- > 0;) {
        const unsigned low = static_cast<unsigned>(rest % 10);
        rest /= 10;
        const unsigned high = static_cast<unsigned>(rest % 10);
        rest /= 10;
        result.bytes[i] = static_cast<unsigned char>(high << 4 | low);
      }
      break;
    case SerialFormat::Ascii:
      for (unsigned i = size; i-- > 0; rest /= 10)
        result.bytes[i] = static_cast<unsigned char>('0' + rest % 10);
      break;
  }
  result.ok = true;
  return result;
}

SerialPlacement placeSerial(FilledImage& image, std::size_t address,
                            const std::vector<unsigned char>& bytes, std::size_t flashSize,
                            bool overwrite) {
  SerialPlacement result;
  char text[200];
  const std::size_t size = bytes.size();
  if (address >= flashSize || size > flashSize - address) {
    std::snprintf(text, sizeof text,
                  "serial number at 0x%04zX, %zu byte%s, does not lie in the chip's flash "
                  "(0x0000 to 0x%04zX)",
                  address, size, size == 1 ? "" : "s", flashSize ? flashSize - 1 : 0);
    result.error = text;
    return result;
  }
  if (!overwrite) {
    const std::size_t end = std::min(address + size, image.bytes.size());
    for (std::size_t k = address; k < end; ++k) {
      if (image.fromRecord[k] && image.bytes[k] != 0xFF) {
        std::snprintf(text, sizeof text,
                      "serial number at 0x%04zX would overwrite %02X at 0x%04zX from the file "
                      "(only gaps or FF may take it, unless overwrite is asked for)",
                      address, image.bytes[k], k);
        result.error = text;
        return result;
      }
    }
  }
  if (address + size > image.bytes.size()) {
    image.bytes.resize(address + size, image.fill);
    image.fromRecord.resize(address + size, false);
  }
  for (std::size_t i = 0; i < size; ++i) {
    image.bytes[address + i] = bytes[i];
    image.fromRecord[address + i] = true;
  }
  result.ok = true;
  return result;
}

bool parseSerialValue(const std::string& text, std::uint64_t& value) {
  std::size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

SerialList parseSerialList(const std::string& text, const std::string& name) {
  SerialList list;
  std::unordered_map<std::uint64_t, long> seen;
  long line = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line;
    std::string value = text.substr(start, end - start);
    const std::size_t hash = value.find('#');
    if (hash != std::string::npos) value.resize(hash);
    value = trim(value);
    if (!value.empty()) {
      std::uint64_t number = 0;
      if (!parseSerialValue(value, number)) {
        list.error = name + " line " + std::to_string(line) + ": '" + value + "' is not a number";
        list.values.clear();
        return list;
      }
      const auto [it, fresh] = seen.emplace(number, line);
      if (!fresh) {
        list.error = name + " line " + std::to_string(line) + ": " + value + " repeats line " +
                     std::to_string(it->second);
        list.values.clear();
        return list;
      }
      list.values.push_back(number);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  if (list.values.empty()) {
    list.error = name + " holds no serial number";
    return list;
  }
  list.ok = true;
  return list;
}

SerialList readSerialList(const std::string& path) {
  SerialList list;
  std::string text;
  if (!readWholeFile(path, kMaxListFile, text, list.error)) return list;
  return parseSerialList(text, path);
}
