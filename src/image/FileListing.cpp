// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileListing.h"

#include <cstdio>
#include <string>

wxString hexListing(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  // Three characters a byte, and a label of at most 16 every ten bytes.
  std::string listing;
  listing.reserve(8 + size * 3 + (size / 10 + 1) * 16);
  listing += "\n0x00  :";
  char label[32];
  for (std::size_t count = 1; count <= size; ++count) {
    const unsigned char byte = data[count - 1];
    listing += digits[byte >> 4];
    listing += digits[byte & 0x0F];
    listing += ' ';
    if (count % 10 == 0) {
      const int n = std::snprintf(label, sizeof label, "\n0x%02zx  : ", count);
      listing.append(label, static_cast<std::size_t>(n));
    }
  }
  return wxString::FromAscii(listing.data(), listing.size());
}
