// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNREPORT_H
#define RUNREPORT_H

#include <string>
#include <vector>

#include "ExitCode.h"

// The boards of a run as every front end reports them: their rows, the words
// of their results, the run's exit code, and the CSV or JSON Lines report.
// How a terminal shows the rows is the command line's own.

// One board's row, for every front end: its line in the gang's table or the
// station's, the report and the summary.
struct BoardRow {
  int slot = 0;
  std::string port;       // the device as the engine opened it: "/dev/ttyUSB1", "sim:89S52"
  std::string shortPort;  // as shown: "ttyUSB1"
  std::string serial;     // the adapter's USB serial number, "" when unknown
  std::string chip;       // "89S52"; "" when none was detected
  int code = 0;           // the board's exit code
  std::string error;      // empty when ok
  unsigned long bytes = 0;
  double seconds = 0;
  // Stopped because another board failed (--fail-fast), not by a signal.
  bool stoppedByFailFast = false;
  std::string finishedAt;          // UTC, ISO 8601
  std::vector<std::string> hints;  // what to check, for a failure
  // The board's serial number ("" for none) and its image's CRC-32 and byte sum.
  std::string number;
  bool numberReused = false;
  std::string crc32, byteSum;
  // The station's lot, work order and operator ("" for none).
  std::string lot, workOrder, operatorName;
  bool ok() const { return code == 0; }
};

struct BoardCounts {
  int boards = 0;
  int ok = 0;
  int failed = 0;   // stopped ones included
  int stopped = 0;  // code 130
};
BoardCounts countRows(const std::vector<BoardRow>& rows);

// A gang's exit code, for scripts: 0 when every board succeeded; 130 when a
// signal stopped a board; when all failed, their common code (7 when their
// codes differ); 7 when some failed and some succeeded. Boards that
// --fail-fast stopped do not count unless nothing else is left.
int gangExitCode(const std::vector<BoardRow>& rows, bool stoppedBySignal);

// "ok" or "FAILED 4"; "stopped" for a board that --fail-fast stopped.
std::string resultText(const BoardRow& row);
// The report's and the JSON's result: "ok", "FAILED" or "stopped".
std::string resultWord(const BoardRow& row);

// Now, as a row's finishedAt: UTC, ISO 8601 ("2027-01-03T19:56:21Z").
std::string reportTime();

// --report: CSV with a header line, or JSON Lines when the name ends in .jsonl.
std::string reportText(const std::string& reportFile, const std::vector<BoardRow>& rows);
// --repeat: `row` added to the report; `first` makes it anew with its header.
// `numbered`: the CSV has the serial number's columns, whatever this row holds.
bool appendReport(const std::string& reportFile, const BoardRow& row, bool numbered, bool first,
                  std::string& error);
// Checks before any port is opened that the report can be written there.
bool reportWritable(const std::string& reportFile, std::string& error);
// Puts the report in place (whole, or not at all); false with `error` set.
bool writeReport(const std::string& reportFile, const std::vector<BoardRow>& rows,
                 std::string& error);

#endif
