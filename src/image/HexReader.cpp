// SPDX-License-Identifier: GPL-3.0-or-later
// Intel HEX reader: one pass over the text in memory, records decoded in place.
#include "HexReader.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

// Messages are short: a line number, a few numbers and a character.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  char text[200];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

constexpr unsigned char kNotHex = 0xFF;

constexpr std::array<unsigned char, 256> makeDigitTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  return table;
}
constexpr std::array<unsigned char, 256> kDigit = makeDigitTable();

// The progress callback runs between records once this many characters have
// gone by since its last call: a few dozen calls for a full 64 KiB image.
constexpr std::size_t kProgressStep = 4096;

// Decodes `n` digit pairs from `from` into `to`, adds the bytes to `sum` and
// ORs every digit's value into `digits`: a character that is no hex digit
// shows there as the high bits of kNotHex.
inline void decodePairs(const unsigned char* from, unsigned char* to, std::size_t n, unsigned& sum,
                        unsigned& digits) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned hi = kDigit[from[2 * i]];
    const unsigned lo = kDigit[from[2 * i + 1]];
    digits |= hi | lo;
    const unsigned byte = (hi << 4 | lo) & 0xFF;
    to[i] = static_cast<unsigned char>(byte);
    sum += byte;
  }
}

bool endsRecord(unsigned char c) { return c == '\n' || c == '\r' || c == ':'; }

std::string describeChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return format("'%c'", c);
  return format("byte 0x%02X", c);
}

class Reader {
 public:
  Reader(const char* text, std::size_t size)
      : p(reinterpret_cast<const unsigned char*>(text)), end(p + size), lineStart(p) {}

  void run(const std::function<void(std::size_t)>& progress);
  // A failed read hands back no half-built image.
  HexImage take() {
    if (!image.ok) {
      image.bytes = {};
      image.spans = {};
      image.programSize = image.adressHigh = 0;
    }
    return std::move(image);
  }

 private:
  const unsigned char* p;
  const unsigned char* const end;
  const unsigned char* lineStart;
  long line = 1;
  HexImage image;
  // The line whose record wrote each image byte, 0 where none did: a second
  // record over the same address must carry the same data.
  std::vector<std::uint32_t> writer;

  // A data record at `offset` whose bytes are in `data` (already in the image
  // when it lies on no byte written before). False (and the error set) when
  // it gives a byte another value than an earlier record gave it.
  bool place(unsigned long offset, const unsigned char* data, unsigned count);

  // A line end: LF, CR LF or a lone CR.
  void nextLine() {
    if (*p++ == '\r' && p < end && *p == '\n') ++p;
    ++line;
    lineStart = p;
  }
  // Text outside a record, from p to the line end or the ':' of a record on
  // the same line. False (and the error set) when it is a line of hex digits
  // alone: a record that lost its ':', which must not pass for a comment.
  bool skipText();
  // Something other than blanks after a record's checksum, at p.
  void failTextAfter(unsigned count, std::size_t digitCount);
  // When the digits of a record are not all there: it ends early or holds a
  // character that is no hex digit. `expected` is the digit count the record
  // needs after its ':' (0 while the byte count is not yet known).
  void failDigits(const unsigned char* record, std::size_t expected);
  void fail(const std::string& what) { image.error = format("line %ld: ", line) + what; }
};

bool Reader::place(unsigned long offset, const unsigned char* data, unsigned count) {
  if (offset + count > writer.size()) writer.resize(offset + count, 0);
  std::uint32_t* const lines = writer.data() + offset;
  unsigned char* const to = image.bytes.data() + offset;
  if (data != to) {
    for (unsigned i = 0; i < count; ++i) {
      if (lines[i] != 0 && to[i] != data[i]) {
        fail(
            format("data at 0x%04lX (%02X) differ from line %lu, which gave that address %02X "
                   "(overlapping records)",
                   offset + i, data[i], static_cast<unsigned long>(lines[i]), to[i]));
        return false;
      }
    }
    std::copy(data, data + count, to);
  }
  const std::uint32_t here = static_cast<std::uint32_t>(std::min<long>(line, UINT32_MAX));
  std::fill(lines, lines + count, here);
  return true;
}

void Reader::failDigits(const unsigned char* record, std::size_t expected) {
  const unsigned char* bad = record + 1;
  while (bad < end && kDigit[*bad] != kNotHex) ++bad;
  if (bad < end && !endsRecord(*bad)) {
    fail(format("%s in column %ld is not a hex digit", describeChar(*bad).c_str(),
                static_cast<long>(bad - lineStart) + 1));
    return;
  }
  const std::size_t found = static_cast<std::size_t>(bad - record) - 1;
  if (expected == 0)
    fail(format("record cut short (%zu hex digits after ':', at least 10 needed)", found));
  else
    fail(format("record cut short (%zu hex digits after ':', byte count calls for %zu)", found,
                expected));
}

bool Reader::skipText() {
  bool digitsOnly = true;
  bool anyDigit = false;
  for (; p < end && *p != '\n' && *p != '\r' && *p != ':'; ++p) {
    if (kDigit[*p] != kNotHex)
      anyDigit = true;
    else if (*p != ' ' && *p != '\t')
      digitsOnly = false;
  }
  if (p < end && *p == ':') return true;
  if (digitsOnly && anyDigit) {
    fail("hex digits without the ':' that starts a record");
    return false;
  }
  return true;
}

void Reader::failTextAfter(unsigned count, std::size_t digitCount) {
  const unsigned char* digitsEnd = p;
  while (digitsEnd < end && kDigit[*digitsEnd] != kNotHex) ++digitsEnd;
  const unsigned char* rest = digitsEnd;
  while (rest < end && (*rest == ' ' || *rest == '\t')) ++rest;
  // Hex digits alone: most likely a byte count that says too little.
  if (rest == end || *rest == '\n' || *rest == '\r')
    fail(
        format("text after the record: %zu more hex digits (byte count %02X calls for %zu hex "
               "digits after ':')",
               static_cast<std::size_t>(digitsEnd - p), count, digitCount));
  else
    fail(format("text after the record (%s in column %ld)", describeChar(*p).c_str(),
                static_cast<long>(p - lineStart) + 1));
}

void Reader::run(const std::function<void(std::size_t)>& progress) {
  const unsigned char* const begin = p;
  std::size_t nextReport = kProgressStep;
  // Each image byte takes at least two characters of text.
  image.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(end - p) / 2, kMaxImageSize));
  writer.reserve(image.bytes.capacity());
  unsigned long base = 0;
  bool sawRecord = false;
  // Data of records other than 00, and of 00 records that do not fit.
  unsigned char held[255];

  while (p < end) {
    if (*p == '\n' || *p == '\r') {
      nextLine();
      continue;
    }
    if (*p != ':') {
      if (!skipText()) return;
      continue;
    }
    const unsigned char* const record = p++;
    sawRecord = true;

    // The byte count first: it tells how many digits the record needs.
    if (end - p < 2 || ((kDigit[p[0]] | kDigit[p[1]]) & 0xF0) != 0) {
      failDigits(record, 0);
      return;
    }
    const unsigned count = kDigit[p[0]] << 4 | kDigit[p[1]];
    const std::size_t digitCount = 2 * (5 + static_cast<std::size_t>(count));
    if (static_cast<std::size_t>(end - p) < digitCount) {
      failDigits(record, digitCount);
      return;
    }
    unsigned sum = 0;
    unsigned digits = 0;
    unsigned char head[4];
    decodePairs(p, head, 4, sum, digits);
    if ((digits & 0xF0) != 0) {
      failDigits(record, digitCount);
      return;
    }
    const unsigned address = static_cast<unsigned>(head[1]) << 8 | head[2];
    const unsigned type = head[3];
    // The offset is not wrapped at 0x10000: a record near the top of a
    // 64 KiB window runs on into the next one.
    const unsigned long offset = base + address;
    const bool fits = offset + count <= kMaxImageSize;

    // Data go straight into the image; a record that turns out bad fails
    // the whole file, so nothing it wrote is ever used.
    unsigned char* to = held;
    if (type == 0x00 && count > 0 && fits) {
      if (offset + count > image.bytes.size()) image.bytes.resize(offset + count);
      // Over bytes an earlier record wrote, the data wait in `held` until
      // they are compared with what is there.
      const bool written = offset < writer.size() &&
                           std::any_of(writer.begin() + static_cast<long>(offset),
                                       writer.begin() + static_cast<long>(std::min<unsigned long>(
                                                            offset + count, writer.size())),
                                       [](std::uint32_t l) { return l != 0; });
      if (!written) to = image.bytes.data() + offset;
    }
    decodePairs(p + 8, to, count, sum, digits);
    unsigned char said;
    decodePairs(p + 8 + 2 * static_cast<std::size_t>(count), &said, 1, sum, digits);
    if ((digits & 0xF0) != 0) {
      failDigits(record, digitCount);
      return;
    }
    p += digitCount;

    // Nothing but blanks may follow a record on its line.
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p != '\n' && *p != '\r') {
      failTextAfter(count, digitCount);
      return;
    }

    if ((sum & 0xFF) != 0) {
      const unsigned computed = (0x100 - ((sum - said) & 0xFF)) & 0xFF;
      fail(format("checksum mismatch (record says %02X, computed %02X)", said, computed));
      return;
    }

    switch (type) {
      case 0x00:
        if (count == 0) break;
        if (!fits) {
          fail(format("data at 0x%lX lies beyond the largest image (0x%zX bytes)",
                      offset + count - 1, kMaxImageSize));
          return;
        }
        if (!place(offset, to, count)) return;
        image.programSize += count;
        if (!image.spans.empty() && image.spans.back().offset + image.spans.back().count == offset)
          image.spans.back().count += count;
        else
          image.spans.push_back({static_cast<std::size_t>(offset), count});
        image.adressHigh = std::max(image.adressHigh, static_cast<long>(offset + count - 1));
        break;
      case 0x01:
        image.ok = true;
        image.sawEnd = true;
        return;
      case 0x02:
      case 0x04:
        if (count != 2) {
          fail(format("extended %s address record holds %u data bytes, not 2",
                      type == 0x02 ? "segment" : "linear", count));
          return;
        }
        base = (static_cast<unsigned long>(held[0]) << 8 | held[1]) << (type == 0x02 ? 4 : 16);
        break;
      case 0x03:
      case 0x05:
        // Start addresses mean nothing to a flash image, but a record of
        // another length is a typo that would drop the bytes it carries.
        if (count != 4) {
          fail(format("start %s address record holds %u data bytes, not 4",
                      type == 0x03 ? "segment" : "linear", count));
          return;
        }
        break;
      default:
        fail(format("unknown record type %02X", type));
        return;
    }

    if (progress && static_cast<std::size_t>(p - begin) >= nextReport) {
      progress(static_cast<std::size_t>(p - begin));
      nextReport = static_cast<std::size_t>(p - begin) + kProgressStep;
    }
  }

  if (!sawRecord) {
    // Name the last line there is, not the empty one after a final line end.
    if (end > begin && (end[-1] == '\n' || end[-1] == '\r')) --line;
    fail(begin == end ? std::string("the file is empty, no record found")
                      : std::string("no record found (no ':' in the file)"));
    return;
  }
  // No end-of-file record: every data record read so far stands.
  image.ok = true;
}

}  // namespace

HexImage parseIntelHex(const char* text, std::size_t size,
                       const std::function<void(std::size_t)>& progress) {
  Reader reader(text, size);
  reader.run(progress);
  return reader.take();
}
