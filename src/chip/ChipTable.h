// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHIPTABLE_H
#define CHIPTABLE_H

#include <cstddef>
#include <string>
#include <vector>

// The chips this programmer knows, one row each. The chip record, the engine
// and zelmprog's --chip take their facts from here. The simulator keeps its
// own, and the bash completion its own list: tests hold both to these rows.

// Serial-programming words that read the two signature bytes, per scheme.
constexpr unsigned long Dravik_1_Read_Signature1_Bytes = 0x28000000;
constexpr unsigned long Dravik_1_Read_Signature2_Bytes = 0x28010000;
constexpr unsigned long Dravik_2_Read_Signature1_Bytes = 0x28003000;
constexpr unsigned long Dravik_2_Read_Signature2_Bytes = 0x28003100;

// The lock-bit write instruction with no mode bits; the mode goes in bits 16 to 18.
constexpr unsigned long kWriteLockBitsWord = 0xACE00000;
constexpr unsigned long kLockModeBits = 0x00070000;

// The adapter answers "p" with the scheme by which the chip gives its signature.
struct SignatureScheme {
  unsigned long number;      // the reply to "p"
  unsigned long readMaker;   // word whose answer is the maker's code
  unsigned long readDevice;  // word whose answer is the device code
};

inline constexpr SignatureScheme kSignatureSchemes[] = {
    {1, Dravik_1_Read_Signature1_Bytes, Dravik_1_Read_Signature2_Bytes},
    {2, Dravik_2_Read_Signature1_Bytes, Dravik_2_Read_Signature2_Bytes},
};

struct ChipRow {
  const char* maker;         // what the window shows for makerCode
  unsigned char makerCode;   // first signature byte
  const char* name;          // "89S52": the window's read-out, --chip
  unsigned char deviceCode;  // second signature byte, the record's chipNameCode
  unsigned long scheme;      // the adapter's reply to "p" for this chip
  unsigned flashSize;        // bytes
  // Lock bits (LB1 in bit 0) sit this far up in the answer to Read_LOCK_BITS.
  unsigned lockReadShift;
  // The lock-bit write words for modes 2, 3 and 4, then for any other mode.
  unsigned long lockWriteWords[4];
  // The record's lockbits (LB3 LB2 LB1) that read back as modes 1 to 4.
  unsigned char lockModeBits[4];
};

// AT89S51/52 read a programmed lock bit as 1 in bits 2 to 4 and take the mode
// number minus one; the AT89S8253 reads it as 0 in bits 0 to 2 and takes the
// lock bits themselves, 1 for each left unprogrammed.
// clang-format off
inline constexpr ChipRow kChipTable[] = {
  // maker    code  name       code  scheme  flash  shift  lock words: mode 2, 3, 4, other           modes 1..4
  {"Atmel",  0x1E, "89S51",   0x51, 1,      4096,  2,     {0xACE10000, 0xACE20000, 0xACE30000, 0xACE00000}, {0, 1, 3, 7}},
  {"Atmel",  0x1E, "89S52",   0x52, 1,      8192,  2,     {0xACE10000, 0xACE20000, 0xACE30000, 0xACE00000}, {0, 1, 3, 7}},
  {"Atmel",  0x1E, "89S8253", 0x73, 2,      12288, 0,     {0xACE60000, 0xACE40000, 0xACE00000, 0xACE70000}, {7, 6, 4, 0}},
};
// clang-format on

// The row of the chip with this name, compared exactly; nullptr if none.
constexpr const ChipRow* chipNamed(const char* name) {
  for (const ChipRow& row : kChipTable) {
    std::size_t i = 0;
    while (row.name[i] != 0 && row.name[i] == name[i]) ++i;
    if (row.name[i] == 0 && name[i] == 0) return &row;
  }
  return nullptr;
}

// The row whose device code (second signature byte) this is; nullptr if none.
const ChipRow* chipByDeviceCode(unsigned code);
// The row for this signature, both bytes; nullptr if none.
const ChipRow* chipBySignature(unsigned makerCode, unsigned deviceCode);
// The row for a name as a user types it: any case, "AT" before it allowed.
const ChipRow* chipByName(const std::string& name);
// The maker's name for a first signature byte; nullptr if no row has it.
const char* makerOfCode(unsigned code);
// The scheme a reply to "p" selects; nullptr for a reply that selects none.
const SignatureScheme* signatureScheme(unsigned long reply);

// The chips' names in table order.
std::vector<std::string> chipNames();
// The replies to "p" that name a scheme, as text: "1", "2".
std::vector<std::string> schemeReplies();
// "a, b or c" for (", ", " or "); "a|b|c" for ("|", "|").
std::string joinWords(const std::vector<std::string>& words, const std::string& between,
                      const std::string& beforeLast);

#endif
