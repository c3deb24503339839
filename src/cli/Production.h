// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRODUCTION_H
#define PRODUCTION_H

#include <memory>
#include <string>

#include "CliOptions.h"
#include "ProductionRun.h"

// The command line's way into a production run: its options made into the
// run's settings, and the checks that name an option.

// The input file of write and verify as the command line names it (--format,
// --fill); `error` says "; use --format bin" for a binary under a HEX name.
std::shared_ptr<const ProductionImage> loadCommandImage(const Invocation& invocation,
                                                        std::string& error);

// `zelmprog checksum FILE`: no port, only the file.
int runChecksum(const Invocation& invocation);

// The run's settings: serial numbers, records, the command as the record names it.
ProductionSettings productionSettings(const Invocation& invocation);

// Opens the run (the records: --records, $ZELMPROG_RECORDS, or the default
// file when serial numbers need one). Null with `code` and `error` when the
// run must not start; `notice` tells where the records are when the user did
// not say. `seriesName`: a job's own, instead of one made of the settings.
std::shared_ptr<ProductionRun> openProduction(const Invocation& invocation,
                                              std::shared_ptr<const ProductionImage> image,
                                              const std::string& seriesName, int& code,
                                              std::string& error, std::string& notice);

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
