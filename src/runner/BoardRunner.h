// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BOARDRUNNER_H
#define BOARDRUNNER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoardCommand.h"
#include "BoardPort.h"
#include "JobView.h"
#include "Link.h"
#include "StopToken.h"
#include "ZelmProgrammer.h"

// One board: one adapter, its own engine, link and stop. zelmprog runs one,
// a gang many on threads of their own; nothing here is shared between boards
// except the image, which nobody changes.

// A board goes through the engine's stages (JobView.h), as it announces them.
// "erase", "write", "verify", "read": their names in the JSON events' "phase".
const char* phaseName(Stage stage);
// "Erasing", "Writing", "Verifying", "Reading": the stage as a person reads it.
const char* stageLabel(Stage stage);

// An input file as loaded, before any port is opened.
struct ImageData {
  std::string path;
  std::vector<unsigned char> bytes;
  bool wasHex = false;
  std::string warning;  // shown before the job, which still runs
  // verify of a HEX file: only these bytes are compared (empty: every byte).
  std::vector<bool> compareOnly;
};

// A stop for one board. request() is two atomic stores, so a signal handler
// may call it; the engine's token makes the job end after the exchange under
// way and its closing "w" and "r", and `stopped` stays set after the engine
// re-arms its token, so that no later step starts.
class BoardStop {
 public:
  BoardStop() : token(std::make_shared<StopToken>()), raw(token.get()) {}
  // The user's stop: a signal, or the gang's requestStop.
  void request() {
    byUser.store(true);
    stopped.store(true);
    raw->request();
  }
  // --fail-fast: another board failed. Work this board had already done
  // when the stop came still counts as done.
  void requestForOtherFailure() {
    stopped.store(true);
    raw->request();
  }
  bool requested() const { return stopped.load(); }
  bool requestedByUser() const { return byUser.load(); }
  const std::shared_ptr<StopToken>& engineToken() const { return token; }

 private:
  std::atomic<bool> stopped{false};
  std::atomic<bool> byUser{false};
  std::shared_ptr<StopToken> token;
  StopToken* raw;
};

struct BoardRequest {
  Command command = Command::Info;
  PortSpec port;
  int slot = 1;                            // the board's place in a gang, from 1
  std::string chip;                        // "" for auto
  std::shared_ptr<const ImageData> image;  // write, verify
  int lockMode = 0;                        // lock; write --lock (0: none)
  bool verify = true;                      // write
  bool readAll = false;                    // read
  std::string output;                      // read: the file to write
  bool outputHex = false;
  std::string logFile;  // "" for no log at all
  std::shared_ptr<BoardStop> stop = std::make_shared<BoardStop>();
  // A link opened elsewhere, used as it stands and left open: a gang's
  // --repeat loop keeps one per adapter between boards. Null: open the port.
  std::shared_ptr<Link> link;
  // The board's serial number as written ("" for none), and whether a failed board gave it back.
  std::string serialText;
  bool serialReused = false;
  // Called on the board's thread right before the first byte of the image
  // goes out (a write's erase comes after it): false with `error` fails the
  // board (kExitFile) with the chip untouched. Null: nothing to do there.
  std::function<bool(std::string& error)> beforeImage;
};

// What detection found.
struct ChipFacts {
  bool detected = false;                // detection got every reply
  unsigned long scheme = 0;             // the reply to "p": 1 or 2 for a chip that answers
  unsigned char signature[2] = {0, 0};  // manufacturer code, device code
  std::string maker;                    // "Atmel", "Unknown"
  std::string name;                     // "89S52"; empty for no chip we know
  unsigned flashSize = 0;
  int lockMode = 0;  // 1 to 4; 0 for lock bits that name no mode
};

struct BoardResult {
  int code = 0;                    // an ExitCode (ExitCode.h)
  std::string error;               // empty when ok
  std::vector<std::string> hints;  // what to check, after the error
  ChipFacts chip;
  double seconds = 0;
  unsigned long bytes = 0;  // written, verified, read or checked
  bool verified = false;
  // The first difference of a verify, or the first byte of a blank check that is not 0xFF.
  bool difference = false;
  unsigned long address = 0;
  int fileByte = -1;
  int flashByte = -1;
  int lockReadBack = 0;  // lock, write --lock: the mode read back (0: none)
  unsigned long long wireSent = 0, wireReceived = 0;
  // CRC-32 and byte sum of the board's image (or of what read got); "" for none.
  std::string crc32, byteSum;
  bool ok() const { return code == 0; }
};

// Hears what one board does, from the thread the board runs on.
class BoardReporter {
 public:
  virtual ~BoardReporter() = default;
  virtual void started(const BoardRequest& request) = 0;
  // A step worth telling; `verbose` ones are for -v.
  virtual void note(const BoardRequest& request, bool verbose, const std::string& text) = 0;
  // done never goes back within a phase; done == total ends it.
  virtual void progress(const BoardRequest& request, Stage phase, unsigned long done,
                        unsigned long total) = 0;
  virtual void finished(const BoardRequest& request, const BoardResult& result) = 0;
};

// Runs the whole command on one board: opens the port (unless the request
// hands in a link), detects the chip, checks it against the chip asked for
// and the image, does the job, releases the port. Never throws.
BoardResult runBoard(const BoardRequest& request, BoardReporter& reporter);

// "AT89S52", or "no chip" for an empty name.
std::string displayChipName(const std::string& name);

// The flash of the chip asked for (a name of the chip table), or the whole
// code space for "auto" and any other name.
std::size_t flashOfChipAsked(const std::string& chip);

// Whether a board sits behind an adapter: detection on `probe`, then "r" so
// that the board may be taken away. Lost, with the reason, when an exchange failed.
enum class BoardPresence { Chip, NoChip, Lost };
BoardPresence probeBoard(ZelmProgrammer& probe, std::string& why);

#endif
