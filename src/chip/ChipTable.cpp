// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChipTable.h"

#include "StringHelpers.h"

const ChipRow* chipByDeviceCode(unsigned code) {
  for (const ChipRow& row : kChipTable)
    if (row.deviceCode == code) return &row;
  return nullptr;
}

const ChipRow* chipBySignature(unsigned makerCode, unsigned deviceCode) {
  for (const ChipRow& row : kChipTable)
    if (row.makerCode == makerCode && row.deviceCode == deviceCode) return &row;
  return nullptr;
}

const ChipRow* chipByName(const std::string& name) {
  std::string n = lower(name);
  if (n.rfind("at", 0) == 0) n = n.substr(2);
  for (const ChipRow& row : kChipTable)
    if (n == lower(row.name)) return &row;
  return nullptr;
}

const char* makerOfCode(unsigned code) {
  for (const ChipRow& row : kChipTable)
    if (row.makerCode == code) return row.maker;
  return nullptr;
}

const SignatureScheme* signatureScheme(unsigned long reply) {
  for (const SignatureScheme& scheme : kSignatureSchemes)
    if (scheme.number == reply) return &scheme;
  return nullptr;
}

std::vector<std::string> chipNames() {
  std::vector<std::string> names;
  for (const ChipRow& row : kChipTable) names.push_back(row.name);
  return names;
}

std::vector<std::string> schemeReplies() {
  std::vector<std::string> replies;
  for (const SignatureScheme& scheme : kSignatureSchemes)
    replies.push_back(std::to_string(scheme.number));
  return replies;
}

std::string joinWords(const std::vector<std::string>& words, const std::string& between,
                      const std::string& beforeLast) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? beforeLast : between;
    text += words[i];
  }
  return text;
}
