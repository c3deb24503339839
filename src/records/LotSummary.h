// SPDX-License-Identifier: GPL-3.0-or-later
// The summary of a lot: what a line hands on with the boards, as one
// self-contained HTML page (no network: inline CSS and SVG, A4 print CSS).
// The figures come from the records database by aggregates; the page is made
// from them alone, so the station at a lot's end and `zelmprog stats --html`
// give the same page for the same records.
#ifndef LOTSUMMARY_H
#define LOTSUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "RecordsStore.h"

// What the records do not say (or not yet): the caller's own names for the
// lot. Empty fields are left out of the page, or taken from the records.
struct LotSummaryInfo {
  std::string title;  // "Lot summary" when empty
  std::string job;    // the job file, else the commands of the records
  std::string lot, workOrder, operatorName;
  // The image's byte sum as the station shows it ("0E40"); records keep
  // the CRC-32 and the SHA-256 only.
  std::string imageSum;
  // What the records were chosen by, as the user said it ("from 2027-01-03").
  std::string filterText;
};

struct LotCounts {
  std::int64_t total = 0, passed = 0, failed = 0, stopped = 0;
  bool operator==(const LotCounts& o) const {
    return total == o.total && passed == o.passed && failed == o.failed && stopped == o.stopped;
  }
};

struct LotGroup {
  std::string name;
  LotCounts counts;
};

struct LotBucket {
  std::int64_t startMs = 0;  // UTC, the bucket's first millisecond
  LotCounts counts;
};

struct LotImage {
  std::string fileName;
  std::int64_t fileSize = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;
  std::int64_t boards = 0;
};

// Consecutive numbers of one series, as written to the boards.
struct LotNumberRange {
  std::string series;
  std::string first, last;  // the values as the boards hold them
  std::int64_t count = 0;
};

struct LotSummary {
  LotSummaryInfo info;
  std::string database;     // where the records are (without a password)
  std::int64_t madeMs = 0;  // when the page was made
  // Commands the records were written by ("write", "run job.toml"), most first.
  std::vector<LotGroup> commands;
  std::vector<LotImage> images;
  std::vector<LotGroup> chips;
  // failed excludes stopped: a stop says nothing of a board.
  LotCounts counts;
  // passed / (passed + failed) in per cent; 0 without either.
  double yieldPercent = 0;
  // The records store's figure (stats): boards passed or failed an hour.
  double boardsPerHour = 0;
  std::int64_t firstMs = 0, lastMs = 0;
  // Boards per stretch of `bucketMs` (an hour, or more for a long lot).
  std::int64_t bucketMs = 3600000;
  std::vector<LotBucket> perTime;
  std::vector<LotGroup> perPort;
  // Failed and stopped boards by kind, commonest first; counts.total only.
  std::vector<LotGroup> perFailure;
  std::vector<LotNumberRange> numbersUsed;
  std::int64_t numbersUsedCount = 0;
  // More ranges than the page shows (the first kMaxRanges are).
  bool numbersUsedCut = false;
  // Numbers whose board may hold them though it did not pass.
  bool inDoubtKnown = false;
  std::vector<LotNumberRange> numbersInDoubt;
  std::int64_t numbersInDoubtCount = 0;
};

// Ranges a page lists before it says how many more there are.
constexpr std::size_t kLotMaxRanges = 500;

// Fills the summary from the records that pass `filter`, counting in the
// database (a handful of aggregate queries, whatever the number of records).
StoreResult buildLotSummary(RecordsStore& store, const RecordFilter& filter,
                            const LotSummaryInfo& info, LotSummary& summary);

// The page. Every text from the records is escaped.
std::string renderLotSummaryHtml(const LotSummary& summary);

// The station's call at a lot's end, and the command line's: builds the
// summary and writes the page to `path` (replaced whole, never half-written).
// Without info.filterText the page says the filter in words.
// The error names the file or the database.
StoreResult writeLotSummary(RecordsStore& store, const RecordFilter& filter,
                            const std::string& path, const LotSummaryInfo& info = {});

// The filter in words: "from 2027-01-03T00:00:00.000Z, before ..., on
// /dev/ttyUSB0, passed boards"; "all records" for none.
std::string describeFilter(const RecordFilter& filter);

// Text made safe inside HTML elements and attribute values: & < > " ' as
// entities, control characters and broken UTF-8 as U+FFFD.
std::string htmlEscape(const std::string& text);

#endif
