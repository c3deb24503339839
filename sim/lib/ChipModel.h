// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHIPMODEL_H
#define CHIPMODEL_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "AdapterSim.h"

// The adapter's firmware and the chip behind it, without any wire: the
// command parser and what each command does. AdapterSim drives both from its
// thread under its lock.
namespace zelmsim {

// Splits the byte stream from the program into commands. Single letters act
// at once; "c" and "d" collect decimal digits until their own letter again.
class CommandParser {
 public:
  struct Result {
    std::string ignored;    // bytes that belong to no command
    bool complete = false;  // a command ended with this byte
    std::string command;    // its text: "p", "c671088640c", "d12d"
    char letter = 0;
    uint64_t number = 0;  // the digits of "c" and "d", saturated
  };
  Result feed(uint8_t byte);
  void reset();

 private:
  // A command with more digits than this is no command of ours; the longest
  // instruction word has ten.
  static constexpr std::size_t kMaxDigits = 20;
  char open = 0;  // 'c' or 'd' while collecting digits
  std::string text;
  uint64_t number = 0;
};

class ChipModel {
 public:
  explicit ChipModel(ChipKind kind);

  ChipKind kind() const { return chipKind; }
  const std::vector<uint8_t>& flash() const { return bytes; }
  void setFlash(const std::vector<uint8_t>& data, std::size_t at);
  // Flash back to 0xFF and every lock bit unprogrammed, as the chip's erase does.
  void erase();
  uint8_t programmedLockBits() const { return lockBits; }
  void setProgrammedLockBits(uint8_t bits) { lockBits = bits & 7; }
  std::size_t usedSize() const;
  // Lock bit 2 programmed (lock modes 3 and 4): the chip's verify is
  // disabled. The datasheets do not say what a read then gives; parts give
  // bytes unrelated to their flash, so the model answers lockedRead's.
  bool readProtected() const { return (lockBits & 2) != 0; }
  // What a read of `address` gives on a read-protected chip: a fixed byte
  // from the address alone, never 0xFF.
  static uint8_t lockedRead(std::size_t address);
  // A board taken off the adapter: nothing answers but the adapter itself.
  bool present() const { return onSocket; }
  void setPresent(bool present) { onSocket = present; }

  // Carries out one parsed command; returns the value the adapter answers.
  uint64_t execute(char letter, uint64_t number);
  // The byte the chip clocks out during the last byte of a serial-programming
  // instruction. Words it does not know answer 0 and change nothing.
  uint8_t instruction(uint32_t word);

 private:
  ChipKind chipKind;
  const SimulatedChip* facts;  // nullptr for an empty socket
  std::vector<uint8_t> bytes;
  uint8_t lockBits = 0;  // programmed flags: bit 0 = LB1 .. bit 2 = LB3
  std::size_t pointer = 0;
  bool onSocket = true;
};

// A burst of bytes that no careful reader takes for a reply: it holds no CR
// or LF, and either starts with a letter or a byte above 127, or with a run
// of more than 49 digits.
std::string garbageBurst(std::mt19937& rng);

}  // namespace zelmsim

#endif
