// SPDX-License-Identifier: GPL-3.0-or-later
// The records schema, one script per version, for both databases: the same
// tables and columns, only the board's id column spelt in each one's way.
#ifndef RECORDSSCHEMA_H
#define RECORDSSCHEMA_H

#include <string>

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
             boardId +
             ","
             " time_ms BIGINT NOT NULL,"
             " host TEXT NOT NULL,"
             " user_name TEXT NOT NULL,"
             " version TEXT NOT NULL,"
             " command TEXT NOT NULL,"
             " port TEXT NOT NULL,"
             " adapter_serial TEXT NOT NULL,"
             " chip TEXT NOT NULL,"
             " signature TEXT NOT NULL,"
             " file_name TEXT NOT NULL,"
             " file_size BIGINT NOT NULL,"
             " image_crc32 BIGINT NOT NULL,"
             " image_sha256 TEXT NOT NULL,"
             " board_crc32 BIGINT NOT NULL,"
             " serial_series TEXT,"
             " serial_number BIGINT,"
             " serial_value TEXT,"
             " serial_reused INTEGER NOT NULL,"
             " serial_state TEXT,"
             " passed INTEGER NOT NULL,"
             " failure TEXT NOT NULL,"
             " exit_code INTEGER NOT NULL,"
             " error TEXT NOT NULL);"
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
      return "ALTER TABLE boards ADD COLUMN bytes BIGINT;"
             "ALTER TABLE boards ADD COLUMN started_ms BIGINT;"
             "CREATE INDEX IF NOT EXISTS boards_stats ON boards "
             "(port, passed, failure, command, time_ms, started_ms);";
    case 4:
      // The lot, work order and operator a station's board was made under.
      return "ALTER TABLE boards ADD COLUMN lot TEXT NOT NULL DEFAULT '';"
             "ALTER TABLE boards ADD COLUMN work_order TEXT NOT NULL DEFAULT '';"
             "ALTER TABLE boards ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';";
  }
  return std::string();
}

#endif
