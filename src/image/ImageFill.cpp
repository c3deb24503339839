// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageFill.h"

#include <algorithm>
#include <cstdio>

std::size_t FilledImage::recordBytes() const {
  return static_cast<std::size_t>(std::count(fromRecord.begin(), fromRecord.end(), true));
}

FilledImage fillHexImage(const HexImage& hex, unsigned char fill) {
  FilledImage image;
  image.fill = fill;
  image.bytes.assign(hex.bytes.size(), fill);
  image.fromRecord.assign(hex.bytes.size(), false);
  for (const HexImage::Span& span : hex.spans) {
    const std::size_t end = std::min(span.offset + span.count, hex.bytes.size());
    for (std::size_t k = span.offset; k < end; ++k) {
      image.bytes[k] = hex.bytes[k];
      image.fromRecord[k] = true;
    }
  }
  return image;
}

FilledImage wholeImage(const std::vector<unsigned char>& bytes) {
  FilledImage image;
  image.bytes = bytes;
  image.fromRecord.assign(bytes.size(), true);
  return image;
}

ImageComparison compareRecordBytes(const FilledImage& image, const unsigned char* chip,
                                   std::size_t chipSize) {
  ImageComparison result;
  char text[160];
  for (std::size_t k = 0; k < image.bytes.size(); ++k) {
    if (!image.fromRecord[k]) {
      ++result.gapsLeftOut;
      continue;
    }
    if (k >= chipSize) {
      std::snprintf(text, sizeof text, "Verify error: the chip gave %zu bytes, the image holds %zu",
                    chipSize, image.bytes.size());
      result.error = text;
      result.address = k;
      result.expected = image.bytes[k];
      return result;
    }
    if (chip[k] != image.bytes[k]) {
      std::snprintf(text, sizeof text,
                    "Verify error at 0x%04zX: the file holds %02X, the chip %02X", k,
                    image.bytes[k], chip[k]);
      result.error = text;
      result.address = k;
      result.expected = image.bytes[k];
      result.found = chip[k];
      return result;
    }
    ++result.compared;
  }
  result.match = true;
  return result;
}

std::string ImageComparison::summary() const {
  if (!match) return error;
  char text[120];
  std::snprintf(text, sizeof text, "Verify OK: %zu bytes compared, %zu gap bytes left out",
                compared, gapsLeftOut);
  return text;
}
