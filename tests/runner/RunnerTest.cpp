// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunnerTest.h"

#include <gtest/gtest.h>

#include <cstdio>

BoardResult runProductionBoard(ProductionRun& run, BoardRequest request,
                               const std::string& adapterSerial) {
  int code = 0;
  std::string error;
  if (!run.begin(request, adapterSerial, code, error)) {
    BoardResult failed;
    failed.code = code;
    failed.error = error;
    return failed;
  }
  KeepResult keep;
  const std::unique_ptr<BoardReporter> recorded = run.wrap(keep);
  runBoard(request, *recorded);
  return keep.shown;
}

std::vector<BoardRecord> recordsIn(const std::string& path) {
  std::vector<BoardRecord> records;
  OpenedStore opened = openRecordsStore(path);
  EXPECT_TRUE(opened) << opened.error;
  if (!opened) return records;
  const StoreResult listed = opened.store->listRecords({}, records);
  EXPECT_TRUE(listed) << listed.error;
  return records;
}
