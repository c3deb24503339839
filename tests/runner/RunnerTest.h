// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNNERTEST_H
#define RUNNERTEST_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BoardRunner.h"
#include "ProductionRun.h"
#include "RecordsStore.h"
#include "TestHex.h"

using Bytes = std::vector<unsigned char>;

// Hears nothing; keeps the result as it was shown.
struct KeepResult : BoardReporter {
  void started(const BoardRequest&) override {}
  void note(const BoardRequest&, bool, const std::string&) override {}
  void progress(const BoardRequest&, Stage, unsigned long, unsigned long) override {}
  void finished(const BoardRequest&, const BoardResult& r) override { shown = r; }
  BoardResult shown;
};

// One board through `run` as every front end runs it: begin, the runner
// with the run's reporter, the result as shown. A board that may not start
// comes back with begin's code and error.
BoardResult runProductionBoard(ProductionRun& run, BoardRequest request,
                               const std::string& adapterSerial = std::string());

// The records of an SQLite file, oldest first.
std::vector<BoardRecord> recordsIn(const std::string& path);

#endif
