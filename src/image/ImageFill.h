// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef IMAGEFILL_H
#define IMAGEFILL_H

#include <cstddef>
#include <string>
#include <vector>

#include "HexReader.h"

// The command line's fill: the erased state of the flash.
constexpr unsigned char kDefaultFill = 0xFF;

// An image as it is programmed: the bytes the file's records hold, `fill` in
// the gaps between them and before the first, and which bytes came from a
// record, so that a verify can leave the gaps out.
struct FilledImage {
  std::vector<unsigned char> bytes;
  // fromRecord[k]: byte k was given by the file (always, for a binary image).
  std::vector<bool> fromRecord;
  unsigned char fill = kDefaultFill;

  std::size_t recordBytes() const;
  std::size_t gapBytes() const { return bytes.size() - recordBytes(); }
};

// `hex` must be a successful read (hex.ok); the window's image, with its
// zero holes, stays as parseIntelHex made it.
FilledImage fillHexImage(const HexImage& hex, unsigned char fill = kDefaultFill);
// A binary image: every byte is the file's.
FilledImage wholeImage(const std::vector<unsigned char>& bytes);

// The flash read back against the image, record bytes only.
struct ImageComparison {
  bool match = false;
  // Record bytes compared, and gap bytes left out.
  std::size_t compared = 0;
  std::size_t gapsLeftOut = 0;
  // The first record byte that differs, when !match.
  std::size_t address = 0;
  unsigned char expected = 0;
  unsigned char found = 0;
  // "Verify error at 0x0123: the file holds 5A, the chip 00", or, when the
  // chip gave fewer bytes than the image holds, "Verify error: the chip gave
  // 100 bytes, the image holds 200"; empty on a match.
  std::string error;
  // "Verify OK: 1200 bytes compared, 3896 gap bytes left out".
  std::string summary() const;
};
ImageComparison compareRecordBytes(const FilledImage& image, const unsigned char* chip,
                                   std::size_t chipSize);

#endif
