// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestHex.h"

#include <algorithm>

namespace {

void putByte(std::string& text, unsigned byte) {
  static const char digits[] = "0123456789ABCDEF";
  text += digits[(byte >> 4) & 0xF];
  text += digits[byte & 0xF];
}

void appendRecords(std::string& text, const std::vector<unsigned char>& bytes, unsigned address) {
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    text += hexRecord(address + static_cast<unsigned>(at), 0,
                      std::vector<unsigned char>(bytes.begin() + at, bytes.begin() + at + n));
  }
}

}  // namespace

std::string hexRecord(unsigned address, unsigned type, const std::vector<unsigned char>& data) {
  std::string text = ":";
  unsigned sum = 0;
  const auto put = [&](unsigned byte) {
    putByte(text, byte & 0xFF);
    sum += byte & 0xFF;
  };
  put(static_cast<unsigned>(data.size()));
  put(address >> 8);
  put(address);
  put(type);
  for (unsigned char b : data) put(b);
  putByte(text, (0x100 - (sum & 0xFF)) & 0xFF);
  return text + "\n";
}

std::string hexEnd() { return ":00000001FF\n"; }

std::string hexOf(const std::vector<unsigned char>& bytes, unsigned address) {
  std::string text;
  appendRecords(text, bytes, address);
  return text + hexEnd();
}

std::string hexOf(const std::vector<std::pair<unsigned, std::vector<unsigned char>>>& blocks) {
  std::string text;
  for (const auto& block : blocks) appendRecords(text, block.second, block.first);
  return text + hexEnd();
}
