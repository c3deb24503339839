// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROG_PRODUCTION_H
#define ZELMPROG_PRODUCTION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "CliOptions.h"
#include "ImageChecksums.h"
#include "RecordsJournal.h"
#include "RecordsStore.h"
#include "SerialNumber.h"

// A HEX image as the command line programs it: the gaps and the room before
// the first record hold `fill`; for verify only the record bytes are compared.
// False with the reason when the file cannot be read again.
bool fillHexInput(const Invocation& invocation, ImageData& image, std::string& error);

// `zelmprog checksum FILE`: no port, only the file.
int runChecksum(const Invocation& invocation);

// The production side of a run: a serial number per board and a record of
// every board. One object serves all the boards of a run, on their threads.
class Production {
 public:
  // Opens the records (--records, $ZELMPROG_RECORDS, or the default file
  // when serial numbers need one) and reads a serial list. Null with `code`
  // and `error` when the run must not start; `notice` tells where the
  // records are when the user did not say.
  static std::shared_ptr<Production> open(const Invocation& invocation,
                                          std::shared_ptr<const ImageData> image, int& code,
                                          std::string& error, std::string& notice);

  bool recording() const { return store != nullptr; }
  bool numbering() const { return serial.enabled; }
  RecordsStore* records() const { return store.get(); }

  // Before a board starts: takes its number and gives it its own image with
  // the number placed. False with `code` and `error`: the board must not start.
  bool begin(BoardRequest& request, const std::string& adapterSerial, int& code,
             std::string& error);
  // Before the first byte of the board's image goes out: its number is
  // marked in the records as being written. False with the reason when that
  // cannot be done: the board must then not be given the image.
  bool beforeImage(const BoardRequest& request, std::string& error);
  // A gang's boards take their numbers in slot order: begin() of each slot
  // in `slots` waits (a bounded while) for the slots before it.
  void expectSlots(std::vector<int> slots);
  // A reporter that writes the board's record before it passes the result on
  // (a record of a failed board that cannot be written fails the board; that
  // of a passed board goes to the local journal).
  std::unique_ptr<BoardReporter> wrap(BoardReporter& inner);
  // The exit code of the board that finished last, as its result was shown.
  int lastCode() const { return lastShownCode.load(); }

  // The series' name in the records (a job's own, instead of one made of the
  // settings); false when the records hold a series of that name with other settings.
  bool setSeriesName(const std::string& name, std::string& error);
  // The command as the record names it ("write", "run job.toml").
  std::string commandText;

 private:
  class Reporter;
  struct Board {
    bool hasTicket = false;
    SerialTicket ticket;
    std::string serialValue;
    std::string adapterSerial;
    std::int64_t startMs = 0;
    std::uint32_t boardCrc = 0;
    std::vector<BoardStep> steps;
    bool inStep = false;
    std::string stepName;
    std::int64_t stepStartMs = 0;
    std::int64_t lastEndMs = 0;
    // The write phase began: image bytes may go out; the highest count of
    // bytes it reported sent, and whether it ended whole.
    bool writeBegan = false, writeEnded = false;
    unsigned long writeDone = 0;
    // The number could not be marked as being written: the board was stopped.
    std::string markError;
  };
  // The records of passed boards the database could not take, replayed at the next chance.
  void replayJournal();
  // Whether a failed board may hold its number's bytes.
  bool numberMaySitOnBoard(const Board& board, const BoardResult& result) const;
  // The note that a passed board's record is held locally, once.
  std::string takeHeldNote(int slot);
  std::map<int, std::string> heldNotes;
  // Takes the turn of `slot` in a gang's order, or none when it has none.
  void waitTurn(int slot);
  void endTurn(int slot);

  // The record of a board that finished; the result as it must be shown.
  BoardResult finish(const BoardRequest& request, const BoardResult& result);
  void progress(const BoardRequest& request, Phase phase, unsigned long done, unsigned long total);

  Invocation inv;
  SerialOptions serial;
  SerialFormat format = SerialFormat::Le;
  std::vector<std::uint64_t> list;
  SerialSeries series;
  std::string seriesName;
  std::shared_ptr<const ImageData> image;
  // The file's image as programmed, with which bytes came from a record.
  FilledImage filled;
  ImageChecksums fileImage;
  std::unique_ptr<RecordsStore> store;
  std::unique_ptr<RecordsJournal> journal;
  std::vector<int> turns;
  std::condition_variable turnMoved;
  std::mutex mutex;
  std::map<int, Board> boards;
  std::atomic<int> lastShownCode{0};
};

// The checksums of the board's image as the results show them.
void addChecksums(BoardResult& result, const std::vector<unsigned char>& bytes);

// `zelmprog records` and `zelmprog stats`.
int runRecords(const Invocation& invocation);
int runStats(const Invocation& invocation);
// `zelmprog serials release N` and `serials void N`.
int runSerials(const Invocation& invocation);
// After `records`: the numbers in doubt (a table, or JSON lines with --json).
int showSerialsInDoubt(const Invocation& invocation, RecordsStore& store);

// The series a command line's serial numbers come from: the same settings,
// the same series, so that runs continue each other's numbers.
std::string serialSeriesName(const SerialOptions& serial);

// Where the records of a run go: --records, else $ZELMPROG_RECORDS; "" when neither.
std::string recordsLocation(const Invocation& invocation);

#endif
