// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChipModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace zelmsim {

namespace {

// Turns bytes from the wire into commands and acts them out on a chip held in memory.
// CommandParser collects bytes until a command is complete, and AdapterSim hands its letter and
// number to ChipModel::execute(), whose result becomes the decimal reply. Flash reads and writes
// share one address pointer, so the order of commands matters. The table of chip facts decides
// flash size, signature layout and lock-bit coding. garbageBurst() makes the random replies of a
// disturbed adapter.
constexpr uint8_t kAtmel = 0x1E;

// The simulator's own facts about each chip, taken from the datasheets and
// kept apart from the programmer's chip table, so that a test comparing the
// two catches a wrong row in either.
const SimulatedChip kSimulatedChips[] = {
    {ChipKind::AT89S51, "89S51", kAtmel, 0x51, 1, 4096, LockWiring::ModeNumber},
    {ChipKind::AT89S52, "89S52", kAtmel, 0x52, 1, 8192, LockWiring::ModeNumber},
    {ChipKind::AT89S8253, "89S8253", kAtmel, 0x73, 2, 12288, LockWiring::LockBits},
};

}  // namespace

// None has no row in the table, so it ends at nullptr; the helpers below turn that into size 0 and
// the name "none". The pointer leads into a static table and stays valid.
const SimulatedChip* simulatedChip(ChipKind kind) {
  for (const SimulatedChip& chip : kSimulatedChips)
    if (chip.kind == kind) return &chip;
  return nullptr;
}

std::vector<SimulatedChip> simulatedChips() {
  return std::vector<SimulatedChip>(std::begin(kSimulatedChips), std::end(kSimulatedChips));
}

std::vector<std::string> simulatedPortNames(bool withNone) {
  std::vector<std::string> names;
  for (const SimulatedChip& chip : kSimulatedChips)
    names.push_back(std::string("sim:") + chip.name);
  if (withNone) names.push_back("sim:none");
  return names;
}

std::size_t flashSizeOf(ChipKind kind) {
  const SimulatedChip* chip = simulatedChip(kind);
  return chip ? chip->flashSize : 0;
}

const char* chipKindName(ChipKind kind) {
  const SimulatedChip* chip = simulatedChip(kind);
  return chip ? chip->name : "none";
}

// Leaves `kind` untouched when the name is unknown. "AT89S52" is lower-cased, loses its "at" and
// matches as "89s52".
bool parseChipKind(const std::string& name, ChipKind& kind) {
  std::string n;
  for (char ch : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (n.size() > 2 && n.compare(0, 2, "at") == 0) n.erase(0, 2);
  std::vector<ChipKind> kinds;
  for (const SimulatedChip& chip : kSimulatedChips) kinds.push_back(chip.kind);
  kinds.push_back(ChipKind::None);
  for (ChipKind k : kinds) {
    std::string known = chipKindName(k);
    std::transform(known.begin(), known.end(), known.begin(), ::tolower);
    if (n == known) {
      kind = k;
      return true;
    }
  }
  return false;
}

CommandParser::Result CommandParser::feed(uint8_t byte) {
  Result r;
  const char ch = static_cast<char>(byte);
  if (open) {
    // `text` also holds the opening letter, so this lets in exactly kMaxDigits digits; one more
    // breaks the command off.
    if (ch >= '0' && ch <= '9' && text.size() <= kMaxDigits) {
      text += ch;
      const uint64_t digit = static_cast<uint64_t>(ch - '0');
      // Sticks at UINT64_MAX instead of wrapping round to a small, plausible number.
      number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
      return r;
    }
    // The letter that opened the command also closes it: "c671088640c" gives 671088640, or
    // 0x28000000. With no digits between, the number is 0.
    if (ch == open) {
      text += ch;
      r.complete = true;
      r.command = text;
      r.letter = open;
      r.number = number;
      reset();
      return r;
    }
    // Anything else breaks the command off; the byte itself may start the next one.
    r.ignored = text;
    // Must come before the switch, which may open a new command: "c12d" ignores "c12" and leaves a
    // "d" open.
    reset();
  }
  switch (ch) {
    case 'p':
    case 'e':
    case 'r':
    case 'w':
    case 'g':
    case 'b':
      r.complete = true;
      r.command = std::string(1, ch);
      r.letter = ch;
      break;
    case 'c':
    case 'd':
      open = ch;
      text = std::string(1, ch);
      break;
    default:
      // Appends, so that a broken-off command and the byte that broke it stay in wire order.
      r.ignored += ch;
  }
  return r;
}

void CommandParser::reset() {
  open = 0;
  text.clear();
  number = 0;
}

ChipModel::ChipModel(ChipKind kind)
    : chipKind(kind), facts(simulatedChip(kind)), bytes(flashSizeOf(kind), 0xFF) {}

void ChipModel::setFlash(const std::vector<uint8_t>& data, std::size_t at) {
  // Also keeps the subtraction below from wrapping, and covers a kind without flash.
  if (at >= bytes.size()) return;
  const std::size_t n = std::min(data.size(), bytes.size() - at);
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
            bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Leaves the address pointer where it is; only "w" and "b" rewind it.
void ChipModel::erase() {
  std::fill(bytes.begin(), bytes.end(), 0xFF);
  lockBits = 0;
}

std::size_t ChipModel::usedSize() const {
  for (std::size_t i = bytes.size(); i > 0; --i)
    if (bytes[i - 1] != 0xFF) return i;
  return 0;
}

uint64_t ChipModel::execute(char letter, uint64_t number) {
  if (!onSocket) {
    // The adapter still answers; with no chip the data line floats high.
    if (letter == 'p') return 0;
    if (letter == 'c' || letter == 'g') return 0xFF;
    if (letter == 'b') return 6;
    return 0;
  }
  switch (letter) {
    case 'p':
      return facts ? facts->scheme : 0;
    case 'e':
      erase();
      return 0;
    case 'w':
      pointer = 0;
      return 0;
    case 'b':
      pointer = 0;
      // The adapter counts what its reads give: a locked chip's every byte.
      return (readProtected() ? bytes.size() : usedSize()) + 6;
    case 'g': {
      // Past the end of the flash the data line floats high.
      uint8_t v = pointer < bytes.size() ? bytes[pointer] : 0xFF;
      if (pointer < bytes.size() && readProtected()) v = lockedRead(pointer);
      if (pointer < bytes.size()) ++pointer;
      return v;
    }
    case 'd':
      // A flash cell only loses ones until the next erase.
      if (pointer < bytes.size()) bytes[pointer++] &= static_cast<uint8_t>(number & 0xFF);
      return 0;
    case 'c':
      return instruction(static_cast<uint32_t>(number & 0xFFFFFFFF));
    default:
      return 0;
  }
}

uint8_t ChipModel::lockedRead(std::size_t address) {
  // Unrelated to the flash and never 0xFF, so that a blank check of a locked
  // chip fails as it does on the part, and a verify does not pass by chance.
  const uint8_t v = static_cast<uint8_t>(((address * 0x1D) ^ 0xA5) & 0xFF);
  return v == 0xFF ? 0x5A : v;
}

uint8_t ChipModel::instruction(uint32_t word) {
  // With no chip on the socket nothing drives the data line.
  if (!facts) return 0xFF;
  const uint8_t opcode = static_cast<uint8_t>(word >> 24);
  const uint8_t byte2 = static_cast<uint8_t>(word >> 16);
  const uint8_t byte3 = static_cast<uint8_t>(word >> 8);
  const bool scheme2 = facts->scheme == 2;
  const bool modeNumber = facts->lock == LockWiring::ModeNumber;

  if (opcode == 0x28) {
    // Scheme 1 picks the signature byte by the second byte of the word, scheme 2 by the third:
    // 0x28010000 against 0x28003100 for the device code.
    if (!scheme2 && byte3 == 0x00) {
      if (byte2 == 0x00) return facts->makerCode;
      if (byte2 == 0x01) return facts->deviceCode;
      if (byte2 == 0x02) return 0x06;
    }
    if (scheme2 && byte2 == 0x00) {
      if (byte3 == 0x30) return facts->makerCode;
      if (byte3 == 0x31) return facts->deviceCode;
    }
    return 0;
  }
  if (opcode == 0x24) {
    // With LB1 and LB2 programmed (0b011) this gives 0x0C, the other wiring 0x04.
    if (modeNumber) return static_cast<uint8_t>(lockBits << 2);
    return static_cast<uint8_t>(~lockBits & 7);
  }
  if (opcode == 0xAC) {
    if (modeNumber && (byte2 & 0xFC) == 0xE0) {
      // Mode bits = lock mode - 1: mode 2 programs LB1, 3 adds LB2, 4 adds LB3.
      static const uint8_t kProgrammed[4] = {0x0, 0x1, 0x3, 0x7};
      // Only adds bits: a lower mode written later unlocks nothing, erase() does.
      lockBits |= kProgrammed[byte2 & 3];
    } else if (!modeNumber && (byte2 & 0xF8) == 0xE0) {
      // A zero programs its bit: 0xE6 programs LB1 alone.
      lockBits |= static_cast<uint8_t>(~byte2 & 7);
    }
    return 0;
  }
  return 0;
}

// The same generator state gives the same burst, so a seed makes a test repeatable. No burst
// contains a CR or LF, so none looks like a finished reply.
std::string garbageBurst(std::mt19937& rng) {
  static const char kLetters[] = "abfhkmqstuvxyzABGHKMQSTUVXYZ?!#*-+ ";
  const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto nonDigit = [&]() -> char {
    if (pick(2)) return kLetters[pick(sizeof kLetters - 1)];
    return static_cast<char>(128 + pick(128));
  };
  std::string s;
  // One burst in four opens with 50 to 79 digits, a number too long for 64 bits.
  if (pick(4) == 0) {
    const uint32_t run = 50 + pick(30);
    for (uint32_t i = 0; i < run; ++i) s += static_cast<char>('0' + pick(10));
  }
  // Guarantees at least one character that is not a digit.
  s += nonDigit();
  const uint32_t rest = 4 + pick(28);
  for (uint32_t i = 0; i < rest; ++i)
    s += pick(3) == 0 ? static_cast<char>('0' + pick(10)) : nonDigit();
  return s;
}

}  // namespace zelmsim
