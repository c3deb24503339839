// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ADAPTERSIM_H
#define ADAPTERSIM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A programmer adapter with a chip behind it, on the master side of a
// pseudo-terminal. The program under test opens the slave side as its serial
// port. Everything here is thread-safe: tests configure and inspect the
// adapter while its thread answers.
namespace zelmsim {

enum class ChipKind { AT89S51, AT89S52, AT89S8253, None };
enum class Terminator { CR, LF, CRLF };

// How a chip takes and gives its lock bits. ModeNumber (AT89S51/52): the
// write carries the mode number minus one in two bits; the read gives the
// lock bits in bits 2 to 4, 1 for programmed. LockBits (AT89S8253): the write
// carries the three lock bits, 1 for each left unprogrammed; the read gives
// them in bits 0 to 2, 0 for programmed.
enum class LockWiring { ModeNumber, LockBits };

// What the simulator knows of each chip it models.
struct SimulatedChip {
  ChipKind kind;
  const char* name;  // "89S52"
  uint8_t makerCode;
  uint8_t deviceCode;
  uint8_t scheme;  // the answer to "p", and the layout of the signature reads
  std::size_t flashSize;
  LockWiring lock;
};

// The facts of a kind; nullptr for None.
const SimulatedChip* simulatedChip(ChipKind kind);
// Every chip the simulator models (not None).
std::vector<SimulatedChip> simulatedChips();
// "sim:89S51", ... for each chip the simulator models, then "sim:none" if asked.
std::vector<std::string> simulatedPortNames(bool withNone);
// Flash size of a chip kind in bytes (0 for None).
std::size_t flashSizeOf(ChipKind kind);
// "89S51", "89S52", "89S8253", "none".
const char* chipKindName(ChipKind kind);
// Parses the names above (case-insensitive, "AT" prefix allowed); false if unknown.
bool parseChipKind(const std::string& name, ChipKind& kind);

// One command as the adapter parsed it from the wire, with the reply it sent
// (empty if it sent none).
struct Exchange {
  std::string command;  // "p", "c671088640c", "d12d", ...
  std::string reply;    // "1\r", ...
};

class AdapterSim {
 public:
  explicit AdapterSim(ChipKind kind = ChipKind::AT89S52);
  ~AdapterSim();  // stop()
  AdapterSim(const AdapterSim&) = delete;
  AdapterSim& operator=(const AdapterSim&) = delete;

  // Opens the pseudo-terminal (raw) and starts answering. False on failure.
  bool start();
  // Answers on one end of a socket pair instead, for a program in this very
  // process; returns the other end (the program's, non-blocking), or -1.
  // The caller owns it. No pseudo-terminal is involved.
  int startInProcess();
  // Stops answering and closes the master side (the port hangs up).
  void stop();

  std::string slavePath() const;  // "/dev/pts/3"
  std::string portName() const;   // "pts/3": what the port box takes

  // --- the chip ---
  ChipKind kind() const;
  // Flash contents (size by kind, 0xFF when erased). setFlash copies `bytes` to address `at`
  // (what lies past the end of the flash is dropped).
  std::vector<uint8_t> flash() const;
  void setFlash(const std::vector<uint8_t>& bytes, std::size_t at = 0);
  // As "e" does: flash to 0xFF and the lock bits unprogrammed.
  void eraseFlash();
  // Lock bits as "programmed" flags: bit 0 = LB1, bit 1 = LB2, bit 2 = LB3.
  uint8_t programmedLockBits() const;
  void setProgrammedLockBits(uint8_t bits);
  // Bytes in use as "b" counts them: up to and including the last byte that is not 0xFF.
  std::size_t usedSize() const;
  // The board taken away (the adapter answers as with no chip) ...
  void removeChip();
  // ... and a new one placed: blank flash, no lock bits.
  void placeNewChip();
  bool chipPresent() const;

  // --- the link ---
  void setTerminator(Terminator terminator);
  // 9600 baud 8N1: one byte every 1.04 ms in each direction. Off: answers at once.
  void setPaced(bool paced);
  // The next replies to commands starting with `letter` are these exact byte
  // strings, in order, instead of the chip's own answer (the command still acts).
  void queueReply(char letter, const std::string& bytes);

  // --- faults ---
  // Each strikes the commands that follow the next `commands` ones (0: the very
  // next command).
  // After `commands` more commands: stop answering (commands still act) ...
  void muteAfter(int commands);
  // ... close the master side, as an unplugged adapter: the struck command
  // gets no reply and the program's reads see EIO / POLLHUP ...
  void hangUpAfter(int commands);
  // ... answer every command with a burst of random bytes instead of its reply ...
  void garbageAfter(int commands, uint32_t seed = 1);
  // ... add one stray byte (a line feed) after the next reply, once ...
  void strayByteAfter(int commands);
  // ... send the next reply `delayMs` late, once ...
  void lateReplyAfter(int commands, int delayMs);
  // ... end every reply from then on in `terminator` (CRLF: an adapter whose
  // firmware changed its line ends) ...
  void terminatorAfter(int commands, Terminator terminator);
  // ... send the next reply twice, once, so that its copy is there before
  // the following command is.
  void answerTwiceAfter(int commands);
  // ... send these bytes ahead of the next reply, once (a stray "7\r" before
  // the real "19\r", from a line that picked up noise) ...
  void strayBeforeReplyAfter(int commands, const std::string& bytes);
  // ... send every reply from then on `delayMs` late (a slow adapter) ...
  void slowRepliesAfter(int commands, int delayMs);
  // ... take the board away before the struck command acts, once (as removeChip) ...
  void removeChipAfter(int commands);
  // Back to a clean adapter (does not undo a hang-up, nor a terminator that
  // terminatorAfter has already changed).
  void clearFaults();

  // --- recording ---
  // The record is bounded, so that an adapter that runs for hours keeps its
  // size: it holds the last recordLimit() exchanges, and of each byte record
  // the last kRecordBytesPerExchange times as many bytes. Far more than any
  // one job of these chips makes (a write and verify of 12 KiB is some 25,000).
  static constexpr std::size_t kDefaultRecordLimit = 1 << 15;
  static constexpr std::size_t kRecordBytesPerExchange = 16;
  // 0 records nothing (commandCount() still counts); what was recorded
  // beyond a lower limit is dropped at once.
  void setRecordLimit(std::size_t exchanges);
  std::size_t recordLimit() const;
  std::string received() const;  // the bytes the program sent
  std::string sent() const;      // the bytes the adapter sent
  // Bytes that belonged to no command: strays outside one, or a "c"/"d" that
  // something other than a digit or its closing letter broke off.
  std::string ignored() const;
  std::vector<Exchange> exchanges() const;    // oldest first
  std::vector<std::string> commands() const;  // exchanges()' commands, in order
  // Commands parsed since the start or clearRecording(), those the record
  // dropped or never kept included.
  std::size_t commandCount() const;
  void clearRecording();
  // Waits until commandCount() reaches `count`; false on timeout.
  bool waitForCommands(std::size_t count, int timeoutMs) const;
  // The master side was closed: by hangUpAfter, or by stop().
  bool hungUp() const;

 private:
  struct Impl;
  Impl* impl;
};

}  // namespace zelmsim

#endif
