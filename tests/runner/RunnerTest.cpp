// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunnerTest.h"

#include <gtest/gtest.h>

#include <cstdio>

std::string hexOf(const std::vector<std::pair<unsigned, Bytes>>& records) {
  std::string text;
  char part[8];
  for (const auto& record : records) {
    for (std::size_t at = 0; at < record.second.size(); at += 16) {
      const std::size_t count = std::min<std::size_t>(16, record.second.size() - at);
      const unsigned address = record.first + static_cast<unsigned>(at);
      unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF);
      std::snprintf(part, sizeof part, ":%02zX", count);
      text += part;
      std::snprintf(part, sizeof part, "%04X00", address & 0xFFFF);
      text += part;
      for (std::size_t k = 0; k < count; ++k) {
        std::snprintf(part, sizeof part, "%02X", record.second[at + k]);
        text += part;
        sum += record.second[at + k];
      }
      std::snprintf(part, sizeof part, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
      text += part;
    }
  }
  return text + ":00000001FF\n";
}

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
