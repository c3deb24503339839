// SPDX-License-Identifier: GPL-3.0-or-later
// The records schema, one script per version, for both databases: the same
// tables and columns, only the board's id column spelt in each one's way.
#ifndef RECORDSSCHEMA_H
#define RECORDSSCHEMA_H

#include <string>

#include "RecordsColumns.h"

// Version `to` from version `to` - 1; `boardId` is the id column's type.
inline std::string recordsUpgradeScript(int to, const std::string& boardId) {
  switch (to) {
    case 1:
      return "CREATE TABLE IF NOT EXISTS serial_series ("
             " series TEXT PRIMARY KEY,"
             " start_number BIGINT NOT NULL,"
             " step BIGINT NOT NULL,"
             " next_number BIGINT NOT NULL);"
             "CREATE TABLE IF NOT EXISTS serials ("
             " series TEXT NOT NULL REFERENCES serial_series (series),"
             " number BIGINT NOT NULL,"
             " state TEXT NOT NULL CHECK (state IN ('reserved', 'used', 'free')),"
             " holder TEXT,"
             " taken_ms BIGINT NOT NULL,"
             " handed_out INTEGER NOT NULL,"
             " PRIMARY KEY (series, number));"
             "CREATE TABLE IF NOT EXISTS boards ("
             " id " +
             boardId + "," + boardsFirstColumns() +
             ");"
             "CREATE TABLE IF NOT EXISTS board_steps ("
             " board_id BIGINT NOT NULL REFERENCES boards (id),"
             " seq INTEGER NOT NULL,"
             " name TEXT NOT NULL,"
             " passed INTEGER NOT NULL,"
             " duration_ms BIGINT NOT NULL,"
             " PRIMARY KEY (board_id, seq));";
    case 2:
      // Listing by time or serial number, and finding a series' free numbers.
      return "CREATE INDEX IF NOT EXISTS boards_time ON boards (time_ms);"
             "CREATE INDEX IF NOT EXISTS boards_serial ON boards (serial_number);"
             "CREATE INDEX IF NOT EXISTS serials_state ON serials (series, state, number);";
    case 3:
      // What reached a failed board and when the board started (time_ms is
      // its end); and stats counted by the database over an index that holds
      // every column they group and filter by, so a million records are
      // counted without reading the table. A board without a whole image
      // keeps -1 as its board_crc32.
      return boardsAddedColumns(3) +
             "CREATE INDEX IF NOT EXISTS boards_stats ON boards "
             "(port, passed, failure, command, time_ms, started_ms);";
    case 4:
      // A number's life and values unique within a product. A series is
      // named within its product; a number row keeps the value written, so
      // that no value goes onto two boards of one product whichever series
      // or list it comes from. 'writing' is set before the first byte of the
      // image goes out; 'doubt' is a number a board may hold that no passed
      // record uses; only a person settles it (free again, or 'void').
      // Rows of the old tables: the used ones, with the value their record
      // names; reservations and free numbers are left behind (a gap is no
      // harm), as is a value already used by an earlier row.
      return "CREATE TABLE number_series ("
             " product TEXT NOT NULL,"
             " series TEXT NOT NULL,"
             " start_number BIGINT NOT NULL,"
             " step BIGINT NOT NULL,"
             " next_number BIGINT NOT NULL,"
             " PRIMARY KEY (product, series));"
             "INSERT INTO number_series (product, series, start_number, step, next_number)"
             " SELECT '', series, start_number, step, next_number FROM serial_series;"
             "CREATE TABLE serial_numbers ("
             " product TEXT NOT NULL,"
             " series TEXT NOT NULL,"
             " number BIGINT NOT NULL,"
             " value TEXT NOT NULL,"
             " state TEXT NOT NULL"
             " CHECK (state IN ('reserved', 'writing', 'used', 'free', 'doubt', 'void')),"
             " holder TEXT,"
             " taken_ms BIGINT NOT NULL,"
             " handed_out INTEGER NOT NULL,"
             " host TEXT,"
             " port TEXT,"
             " note TEXT,"
             " PRIMARY KEY (product, series, number));"
             "CREATE UNIQUE INDEX serial_numbers_value ON serial_numbers (product, value);"
             "CREATE INDEX serial_numbers_state ON serial_numbers (product, series, state, number);"
             "CREATE INDEX serial_numbers_open ON serial_numbers (state);"
             "INSERT INTO serial_numbers (product, series, number, value, state, holder, taken_ms,"
             " handed_out) SELECT '', s.series, s.number, COALESCE((SELECT b.serial_value FROM"
             " boards b WHERE b.serial_series = s.series AND b.serial_number = s.number AND"
             " b.passed = 1 ORDER BY b.id LIMIT 1), CAST(s.number AS TEXT)), 'used', NULL,"
             " s.taken_ms, s.handed_out FROM serials s WHERE s.state = 'used'"
             " ORDER BY s.taken_ms, s.series, s.number ON CONFLICT DO NOTHING;"
             "DROP TABLE serials;"
             "DROP TABLE serial_series;"
             // A record held in a local journal is written once, however
             // often its replay is cut short.
             "CREATE TABLE journal_entries ("
             " id TEXT PRIMARY KEY,"
             " board_id BIGINT NOT NULL);"
             "CREATE INDEX IF NOT EXISTS boards_serial_value ON boards (serial_value);";
    case 5:
      // The lot, work order and operator a station's board was made under.
      return boardsAddedColumns(5);
  }
  // A later version that only adds the record's columns.
  return boardsAddedColumns(to);
}

#endif
