// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef HEXREADER_H
#define HEXREADER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Highest image size the reader builds: far beyond any 8051's 64 KiB code
// space, small enough that a stray 32-bit address cannot fill the disk.
constexpr std::size_t kMaxImageSize = 0x100000;

// An Intel HEX file read into the flat image it describes.
struct HexImage {
  bool ok = false;
  // Byte k is flash address k; holes read 0x00. Two records may give an
  // address the same byte; different bytes fail the file. Empty, like the
  // counters, when !ok.
  std::vector<unsigned char> bytes;
  // Data bytes taken, a byte written twice counting twice.
  long programSize = 0;
  // Highest address written (0 when nothing was).
  long adressHigh = 0;
  // The address ranges data records filled, in file order, a range that
  // continues the one before joined to it; what lies outside them is a gap.
  struct Span {
    std::size_t offset;
    std::size_t count;
  };
  std::vector<Span> spans;
  // What is wrong and where, when !ok: "line 12: checksum mismatch (...)".
  // Plain ASCII. A std::string, so that the reader needs no wxWidgets: a
  // converter built on it alone starts as fast as objcopy.
  std::string error;
  // The end-of-file record was read. Without it the file still counts, but a
  // file cut short at a line end reads the same.
  bool sawEnd = false;
};

// Reads records 00 (data), 01 (end of file: nothing after it is read), 02 and
// 04 (upper address bits for the records that follow), 03 and 05 (4 bytes, skipped);
// checks every checksum; hex digits in either case. Lines end in LF, CR LF or
// a lone CR, and are counted so in messages. Text outside records (blank
// lines, a comment line, text before a record's ':') is skipped, except a
// line of hex digits alone: that is a record that lost its ':', an error like
// text after a record on its line, a bad checksum, a record cut short, a
// character that is no hex digit, an unknown record type, data beyond
// kMaxImageSize, a record that gives an address other data than an earlier
// one ("line 9: data at 0x0010 (55) differ from line 3, ...": both lines and
// the address) or a text without any record. A file without an end-of-file
// record keeps its data. `progress`, when given, is told how many characters
// have been consumed, now and then between records, not per byte.
HexImage parseIntelHex(const char* text, std::size_t size,
                       const std::function<void(std::size_t)>& progress = {});

#endif
