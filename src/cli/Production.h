// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROG_PRODUCTION_H
#define ZELMPROG_PRODUCTION_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoardRunner.h"
#include "CliOptions.h"
#include "ImageChecksums.h"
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
  // A reporter that writes the board's record before it passes the result on
  // (a record that cannot be written fails the board).
  std::unique_ptr<BoardReporter> wrap(BoardReporter& inner);
  // The exit code of the board that finished last, as its result was shown.
  int lastCode() const { return lastShownCode.load(); }

  // The series' name in the records (a job's own, instead of one made of the settings).
  void setSeriesName(const std::string& name);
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
  };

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
  std::mutex mutex;
  std::map<int, Board> boards;
  std::atomic<int> lastShownCode{0};
};

// The checksums of the board's image as the results show them.
void addChecksums(BoardResult& result, const std::vector<unsigned char>& bytes);

// `zelmprog records` and `zelmprog stats`.
int runRecords(const Invocation& invocation);
int runStats(const Invocation& invocation);

// The series a command line's serial numbers come from: the same settings,
// the same series, so that runs continue each other's numbers.
std::string serialSeriesName(const SerialOptions& serial);

// Where the records of a run go: --records, else $ZELMPROG_RECORDS; "" when neither.
std::string recordsLocation(const Invocation& invocation);

#endif
