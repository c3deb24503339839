// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRODUCTIONRUN_H
#define PRODUCTIONRUN_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "ImageChecksums.h"
#include "ImageFile.h"
#include "ImageFill.h"
#include "RecordsJournal.h"
#include "RecordsStore.h"
#include "SerialNumber.h"

// A production run, the same under every front end (zelmprog, its gang and
// --repeat, the station window): the image read once, a serial number per
// board placed in that board's own copy, and every board's record with its
// steps. One object serves all the boards of a run, each on its own thread.

// The image a run programs, read once: the gaps of a HEX file hold `fill`.
struct ProductionImage {
  std::string path;
  FilledImage filled;
  ImageChecksums sums;  // of filled.bytes, before any serial number
  bool wasHex = false;
  std::string warning;  // shown before the run, which still goes on
  // The image as the boards get it: a verify of a HEX file with gaps
  // compares the record bytes only; a write verifies every byte it wrote.
  std::shared_ptr<const ImageData> forBoards(Command command) const;
};

struct ProductionImageLoad {
  std::shared_ptr<const ProductionImage> image;
  std::string error;
  bool binaryUnderHexName = false;  // a binary file under a HEX name
  explicit operator bool() const { return image != nullptr; }
};
ProductionImageLoad loadProductionImage(const std::string& path,
                                        ImageFormat format = ImageFormat::Auto,
                                        unsigned fill = kDefaultFill);

// Where the serial number goes and how it is counted.
struct ProductionSerial {
  bool enabled = false;
  std::uint64_t start = 1;
  std::uint64_t step = 1;
  std::string listFile;  // a list of values instead of start and step ("" for none)
  // The list's values when the caller read them already (else read from listFile).
  std::vector<std::uint64_t> listValues;
  std::size_t address = 0;
  unsigned size = 4;
  SerialFormat format = SerialFormat::Le;
  bool overwrite = false;
};

// "from 1000 step 1", "list serials.txt": the series a run's numbers come
// from when nobody names it, so that runs of the same settings continue each other.
std::string productionSeriesName(const ProductionSerial& serial);

// The series of a job's numbers: its own `series`, else the job file's name
// (not the path it was named by), so that zelmprog run from any folder and
// the station continue one series.
std::string jobSeriesName(const std::string& jobPath, const std::string& series);

// Everything a run needs, as plain values (no front end's options).
struct ProductionSettings {
  Command command = Command::Write;  // what every board is asked to do
  std::string chip;                  // the chip asked for, "" for auto
  ProductionSerial serial;           // write only
  std::string seriesName;            // "" for productionSeriesName(serial)
  std::string product;               // values never repeat within it; "" : one product
  // The records: an open store handed in (the station keeps one between
  // runs), else `records` opened ("" for none); with neither, the default
  // database when `defaultRecords` (serial numbers need one).
  std::shared_ptr<RecordsStore> store;
  std::string records;
  bool defaultRecords = false;
  std::string commandText;  // as the record names it: "write", "run job.toml", "station"
  // The station operator's entries, on every board's record ("" for none).
  std::string lot, workOrder, operatorName;
  // What the run tells as it goes (records held locally written, or still
  // held); null to keep it quiet.
  std::function<void(const std::string& text)> tell;
  // A passed board whose record is held locally says so in a note of its
  // own, after `notePrefix` (zelmprog); false: the front end takes it
  // (takeHeldNote).
  bool heldAsNote = true;
  std::string notePrefix;
};

// Why a run could not open: `code` is an ExitCode; kExitUsage for settings
// that make no sense together.
struct ProductionOpen {
  int code = 0;
  std::string error;
  std::string notice;  // "Records: PATH" when the default database was opened
};

// A board's serial number, from taken to settled. Every call on the store
// for a number is made in ProductionRun, in one place each:
//  take      begin(): the next number of the series, for this board
//  writing   right before the first byte of the board's image goes out
//  use up    the board passed (its record written with it)
//  give back the board failed before the number's bytes were sent
//  leave     the board failed after them: the board may hold the number
enum class NumberFate { UseUp, GiveBack, Leave };

class ProductionRun {
 public:
  // Checks the serial settings against the image (where the number goes,
  // whether the first one fits), reads a serial list, opens the records.
  // Null with `opened.code` and `opened.error` when no board may start.
  static std::shared_ptr<ProductionRun> open(const ProductionSettings& settings,
                                             std::shared_ptr<const ProductionImage> image,
                                             ProductionOpen& opened);

  bool recording() const { return store != nullptr; }
  bool numbering() const { return settings.serial.enabled; }
  RecordsStore* records() const { return store.get(); }
  const std::shared_ptr<RecordsStore>& sharedRecords() const { return store; }
  const ProductionSettings& settingsInUse() const { return settings; }
  // The image as read, before any number (null for a run without one).
  const std::shared_ptr<const ProductionImage>& sourceImage() const { return image; }

  // Before a board starts: takes its number, gives `request` the board's own
  // image with the number placed, and sets request.beforeImage so that the
  // number is marked as being written when the image starts out. False with
  // `code` and `error` when the board must not start (the number, if one was
  // taken, is given back).
  bool begin(BoardRequest& request, const std::string& adapterSerial, int& code,
             std::string& error);
  // A gang's boards take their numbers in slot order: begin() of each slot
  // in `slots` waits (a bounded while) for the slots before it.
  void expectSlots(std::vector<int> slots);
  // That a passed board's record is held locally, once ("" for none).
  std::string takeHeldNote(int slot);
  // A reporter that writes the board's record (and settles its number) when
  // the board finishes, before it passes the result on: a record that cannot
  // be written fails the board. Steps are timed from the progress it hears.
  std::unique_ptr<BoardReporter> wrap(BoardReporter& inner);
  // The exit code of the board that finished last, as its result was shown.
  int lastCode() const { return lastShownCode.load(); }

  // What a finished board's number comes to (exposed for the tests).
  static NumberFate fateOf(bool passed, bool numberMaySitOnBoard);
  // Whether a byte of the number at `address` may have reached the board:
  // the write sends the image from address 0 up, one byte an exchange, and
  // tells its progress every `progressStep` bytes (`written`: the last it
  // told), so the byte under way when it failed may have been taken.
  static bool numberMaySitOnBoard(bool imageStarted, bool writeEnded, unsigned long written,
                                  std::size_t address, unsigned long progressStep);

 private:
  class Reporter;
  struct Board {
    bool hasTicket = false;
    SerialTicket ticket;
    std::string serialValue;
    std::string adapterSerial;
    std::int64_t startMs = 0;
    std::uint32_t boardCrc = 0;
    bool writeBegan = false;  // the number was marked: the image went out
    // The number could not be marked as being written: the board was not touched.
    std::string markError;
    bool writeEnded = false;
    unsigned long writeDone = 0;  // the write's progress as last told
    std::vector<BoardStep> steps;
    bool inStep = false;
    std::string stepName;
    std::int64_t stepStartMs = 0;
    std::int64_t lastEndMs = 0;
  };

  void progress(const BoardRequest& request, Stage phase, unsigned long done, unsigned long total);
  // The result of a board that finished, as it must be shown, its record written.
  BoardResult finish(const BoardRequest& request, const BoardResult& result);
  bool imageGoesOut(int slot, const std::string& port, std::string& error);
  // The store's calls for a board's number.
  StoreResult takeNumber(SerialTicket& ticket);
  StoreResult markWriting(SerialTicket& ticket, const std::string& port);
  StoreResult settle(BoardRecord& record, const Board& board, NumberFate fate);
  StoreResult giveBack(const SerialTicket& ticket);
  // The records of passed boards the database could not take, written now if it can.
  void replayJournal();
  void waitTurn(int slot);
  void endTurn(int slot);

  ProductionSettings settings;
  // Found once: getpwuid is not safe on the boards' threads.
  std::string host, user;
  std::vector<std::uint64_t> list;
  SerialSeries series;
  std::shared_ptr<const ProductionImage> image;
  std::shared_ptr<RecordsStore> store;
  std::unique_ptr<RecordsJournal> journal;
  std::vector<int> turns;
  std::condition_variable turnMoved;
  std::map<int, std::string> heldNotes;
  std::mutex mutex;
  std::map<int, Board> boards;
  std::atomic<int> lastShownCode{0};
};

// The checksums of the board's image as the results show them.
void addChecksums(BoardResult& result, const std::vector<unsigned char>& bytes);

#endif
