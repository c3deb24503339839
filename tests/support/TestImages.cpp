// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestImages.h"

#include <random>

std::vector<unsigned char> pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char b = static_cast<unsigned char>(k * 37 + seed);
    bytes[k] = b == 0xFF ? 0x5A : b;
  }
  return bytes;
}

std::vector<unsigned char> randomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
  return bytes;
}
