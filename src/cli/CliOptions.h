// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CLIOPTIONS_H
#define CLIOPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BoardCommand.h"
#include "ImageFile.h"

// "list", "info", "erase", "lock", "blank-check", "write", "verify", "read".
const char* commandName(Command command);

// The exit codes' table shown by --help (the man page holds the same).
extern const char* const kExitCodeHelp;

enum class Verbosity { Quiet, Normal, Verbose };

// Commands that touch no port: an image's checksums, the records of
// production runs and their summary; `run` is a write by a job file.
// `serials release N` and `serials void N` settle a number in doubt.
enum class Tool { None, Checksum, Records, Stats, Run, Serials };

// --serial and its companions, as given (the number is taken per board).
struct SerialOptions {
  bool enabled = false;
  std::string startText;  // --serial START, as written
  std::uint64_t start = 0;
  std::uint64_t step = 1;
  std::string list;  // --serial-list FILE instead of START
  std::size_t address = 0;
  bool addressGiven = false;
  unsigned size = 4;
  std::string format = "le";
  bool overwrite = false;
};

// `zelmprog records` and `stats`: which records, and how to show them.
struct RecordQuery {
  std::string from, to;  // times as written
  std::string number;    // a serial number
  std::string port;
  std::string result;   // as the table shows it: "passed", "failed", "stopped" ("" for any)
  std::string command;  // a command's first word, "programming" or "all"; "" for the default
  bool csv = false;
  // stats --html FILE: the lot summary page.
  std::string html;
};

// Everything the command line asked for, checked for sense but not yet for
// existence: no file has been read and no port looked at.
struct Invocation {
  Command command = Command::Info;
  // Ports as given with -P, in order (empty: the default port).
  std::vector<std::string> ports;
  // Several boards at once: parsed here so that every way of naming ports is
  // in one place.
  std::string portsFrom;
  bool allPorts = false;
  bool failFast = false;
  std::string reportFile;
  std::string logDir;
  bool repeat = false;

  // "" for auto, else "89S51", "89S52" or "89S8253".
  std::string chip;
  ImageFormat format = ImageFormat::Auto;
  Verbosity verbosity = Verbosity::Normal;
  bool json = false;
  std::string logFile;  // empty: no log at all

  std::string file;    // write, verify, read
  int lockMode = 0;    // lock MODE; write --lock MODE (0: none)
  bool verify = true;  // write without --no-verify
  bool readAll = false;

  Tool tool = Tool::None;
  // --fill BYTE: the gaps of a HEX file (default 0xFF, the erased state).
  unsigned fill = 0xFF;
  bool fillGiven = false;
  SerialOptions serial;
  // --records DB, else $ZELMPROG_RECORDS (read when the run starts).
  std::string records;
  // --product NAME: serial values never repeat within it ("" : the whole database).
  std::string product;
  // serials: "release" or "void", and the number as written on the board.
  std::string settle;
  std::string settleNumber;
  std::string saveJob;  // write --save-job JOB.toml
  std::string jobFile;  // run JOB.toml
  RecordQuery query;
  // checksum --size N: the figures over N bytes of flash (0: the file's image).
  std::size_t checksumSize = 0;

  // True when the run may need more than one board.
  bool gangRequested() const;
};

// What parsing decided: run the invocation, or exit at once with `exitCode`
// after printing `out` (to stdout: --help, --version) and `err` (to stderr).
struct ParsedCommandLine {
  bool run = false;
  int exitCode = 0;
  std::string out;
  std::string err;
  Invocation invocation;
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The command a mistyped word was most likely meant to be ("write" for
// "wirte"); empty when none is close.
std::string nearestCommand(const std::string& word);

// "89S52" for "89s52", "AT89S52", ...; empty when the name is no chip we know.
std::string canonicalChipName(const std::string& name);

// Output of `read`: Intel HEX for .hex, .ihx, .ihex (or --format hex).
bool readWritesHex(const Invocation& invocation);

#endif
