// SPDX-License-Identifier: GPL-3.0-or-later
// The board record's fields, one table (RecordsColumns.cpp) for every list of
// them: the boards table's columns and the schema's statements that make
// them, the INSERT and the SELECT, the journal's later fields, the keys of
// `records --json`, the columns of `records --csv` and the listing of
// `zelmprog records`. A new field is a row there and a member of BoardRecord.
#ifndef RECORDSCOLUMNS_H
#define RECORDSCOLUMNS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RecordsStore.h"

// A field's value as `records --json` gives it, without a JSON library here.
struct RecordValue {
  enum Kind { Absent, Null, Bool, Int, UInt, Text, Steps } kind = Absent;
  std::int64_t number = 0;
  std::uint64_t unsignedNumber = 0;
  bool flag = false;
  std::string text;
};

// The record's JSON fields, key and value, in the table's order; a field
// the record does not have (Absent) is left out.
std::vector<std::pair<std::string, RecordValue>> recordJsonFields(const BoardRecord& record);

// `records --csv`: the header line and one record's line, each ending in "\n".
std::string recordsCsvHeader();
std::string recordCsvLine(const BoardRecord& record);

// The listing of `zelmprog records`: its heading line and one record's line.
std::string recordsListingHeader();
std::string recordListingLine(const BoardRecord& record);

// --- for the stores (the SQL text and values come from the same rows) ---

struct SqlValue;
using SqlCell = std::optional<std::string>;

// The newest schema version that added a column.
int newestRecordColumnVersion();
// " time_ms BIGINT NOT NULL, ... error TEXT NOT NULL": the boards table's
// columns of the first schema, after its id column, for its CREATE TABLE.
std::string boardsFirstColumns();
// "ALTER TABLE boards ADD COLUMN ...;" for each column schema `version` added.
std::string boardsAddedColumns(int version);
// The INSERT of a record's row (its id is the database's), values bound.
std::string boardsInsert(const BoardRecord& record, std::vector<SqlValue>& values);
// The columns of boards b a listing reads, NULL for those a database of
// schema `version` does not have yet; readBoardColumns takes them in order.
std::string boardsSelectList(int version);
// Fills `record` from the first cells of `row`; returns how many it took.
std::size_t readBoardColumns(const std::vector<SqlCell>& row, BoardRecord& record);

// The journal's fields of the columns added after schema 5, in table order
// (the earlier ones have their own places in its line), as text; and back.
std::vector<std::string> journalLaterFields(const BoardRecord& record);
std::size_t journalLaterFieldCount();
// Reads as many of them as `fields` holds (an older line holds fewer).
void readJournalLaterFields(const std::vector<std::string>& fields, BoardRecord& record);

#endif
