// SPDX-License-Identifier: GPL-3.0-or-later
// The record's columns, one table for every list of them: the schema it
// makes is the one stored databases hold, the outputs keep their headers,
// and every field comes back whole from a real SQLite file and from the
// local journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordsColumns.h"
#include "RecordsJournal.h"
#include "RecordsSchema.h"
#include "RecordsStore.h"
#include "TestFiles.h"

namespace {

// Every field set, each to a value of its own; `serial` with a serial number.
BoardRecord everyField(bool serial) {
  BoardRecord r;
  r.timeMs = 1830000000123;
  r.startMs = 1829999990001;
  r.host = "bench-3";
  r.user = "ops";
  r.version = "1.2.3";
  r.command = "run job.toml";
  r.port = "/dev/ttyUSB1";
  r.adapterSerial = "A10K3QZ";
  r.chip = "89S52";
  r.signature = "1E 52";
  r.fileName = "blink, \"v2\".hex";
  r.fileSize = 4321;
  r.imageCrc32 = 0xCBF43926;
  r.imageSha256 = std::string(64, 'e');
  r.boardCrc32 = 0x0BADF00D;
  r.bytes = 4000;
  r.hasSerial = serial;
  if (serial) {
    r.serialSeries = "from 100 step 3";
    r.serialNumber = 103;
    r.serialValue = "0x1234";
    r.serialReused = true;
    r.serialState = "in doubt";
  }
  r.passed = false;
  r.failure = "verify";
  r.exitCode = 6;
  r.error = "Verify error at 0x0021: the file holds 55, the chip 54";
  r.steps = {{"erase", true, 120}, {"write", true, 9000}, {"verify", false, 4000}};
  r.lot = "L-7";
  r.workOrder = "WO 12";
  r.operatorName = "Ana";
  return r;
}

// What every output makes of a record, and the fields no output shows.
std::string everyForm(const BoardRecord& r) {
  std::string text = recordCsvLine(r) + recordListingLine(r);
  for (const auto& [key, value] : recordJsonFields(r))
    text += key + "=" + std::to_string(value.kind) + ":" + std::to_string(value.number) + ":" +
            std::to_string(value.unsignedNumber) + ":" + (value.flag ? "1" : "0") + ":" +
            value.text + "\n";
  return text + r.lot + "|" + r.workOrder + "|" + r.operatorName + "|" +
         std::to_string(r.steps.size()) + "\n";
}

}  // namespace

TEST(RecordColumns, TheSchemaIsTheOneStoredDatabasesHold) {
  EXPECT_NE(
      recordsUpgradeScript(1, "ID").find(
          "CREATE TABLE IF NOT EXISTS boards ( id ID, time_ms BIGINT NOT NULL, host TEXT NOT NULL,"
          " user_name TEXT NOT NULL, version TEXT NOT NULL, command TEXT NOT NULL, port TEXT NOT "
          "NULL, adapter_serial TEXT NOT NULL, chip TEXT NOT NULL, signature TEXT NOT NULL, "
          "file_name TEXT NOT NULL, file_size BIGINT NOT NULL, image_crc32 BIGINT NOT NULL, "
          "image_sha256 TEXT NOT NULL, board_crc32 BIGINT NOT NULL, serial_series TEXT, "
          "serial_number BIGINT, serial_value TEXT, serial_reused INTEGER NOT NULL, serial_state "
          "TEXT, passed INTEGER NOT NULL, failure TEXT NOT NULL, exit_code INTEGER NOT NULL, "
          "error TEXT NOT NULL);CREATE TABLE IF NOT EXISTS board_steps ("),
      std::string::npos)
      << recordsUpgradeScript(1, "ID");
  EXPECT_EQ(recordsUpgradeScript(3, "ID"),
            "ALTER TABLE boards ADD COLUMN bytes BIGINT;ALTER TABLE boards ADD COLUMN started_ms "
            "BIGINT;CREATE INDEX IF NOT EXISTS boards_stats ON boards (port, passed, failure, "
            "command, time_ms, started_ms);");
  EXPECT_EQ(recordsUpgradeScript(5, "ID"),
            "ALTER TABLE boards ADD COLUMN lot TEXT NOT NULL DEFAULT '';ALTER TABLE boards ADD "
            "COLUMN work_order TEXT NOT NULL DEFAULT '';ALTER TABLE boards ADD COLUMN "
            "operator_name TEXT NOT NULL DEFAULT '';");
  // A column's version is one this program upgrades to, and none lies beyond.
  EXPECT_LE(newestRecordColumnVersion(), kRecordsSchemaVersion);
  EXPECT_EQ(recordsUpgradeScript(kRecordsSchemaVersion + 1, "ID"), "");
}

TEST(RecordColumns, TheOutputsKeepTheirHeaders) {
  EXPECT_EQ(recordsCsvHeader(),
            "id,time,host,user,version,command,port,adapter_serial,chip,signature,file,size,"
            "image_crc32,image_sha256,board_crc32,series,number,serial_value,serial_state,result,"
            "failure,code,error,steps,bytes,started,serial_reused\n");
  EXPECT_EQ(recordsListingHeader(),
            "Time (UTC)                Command       Port            Chip     Number            "
            "Result    Bytes  CRC-32    File / error\n");
  BoardRecord r = everyField(true);
  EXPECT_EQ(recordListingLine(r),
            "2027-12-28T13:20:00.123Z  run job.toml  /dev/ttyUSB1    89S52    0x1234 (in doubt)  "
            "failed     4000  0BADF00D  Verify error at 0x0021: the file holds 55, the chip 54\n");
  EXPECT_EQ(
      recordCsvLine(r),
      "0,2027-12-28T13:20:00.123Z,bench-3,ops,1.2.3,run job.toml,/dev/ttyUSB1,A10K3QZ,89S52,"
      "1E 52,\"blink, \"\"v2\"\".hex\",4321,CBF43926," +
          std::string(64, 'e') +
          ",0BADF00D,from 100 step 3,0x1234,0x1234,in doubt,failed,verify,6,\"Verify error at "
          "0x0021: the file holds 55, the chip 54\",erase:ok:120ms write:ok:9000ms "
          "verify:failed:4000ms,4000,2027-12-28T13:19:50.001Z,yes\n");
}

TEST(RecordColumns, EveryFieldComesBackFromTheDatabaseAndTheJournal) {
  ScopedWorkDir dir;
  ASSERT_TRUE(dir.ok());
  OpenedStore opened = openRecordsStore(dir.file("records.sqlite"));
  ASSERT_TRUE(opened) << opened.error;
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "with a serial number" : "without");
    BoardRecord written = everyField(serial);
    if (!serial) {
      written.hasBoardCrc = false;
      written.bytes.reset();
      written.startMs.reset();
    }
    ASSERT_TRUE(opened.store->writeRecord(written, nullptr));
    std::vector<BoardRecord> read;
    ASSERT_TRUE(opened.store->listRecords(RecordFilter(), read));
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(everyForm(read.back()), everyForm(written));

    BoardRecord decoded;
    bool hasTicket = true;
    SerialTicket ticket;
    written.journalId = "host:1:2:3";
    // The journal reads its file line by line, without the line feed.
    std::string line = RecordsJournal::encode(written, nullptr);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    ASSERT_TRUE(RecordsJournal::decode(line, decoded, hasTicket, ticket));
    EXPECT_FALSE(hasTicket);
    decoded.id = written.id;
    EXPECT_EQ(everyForm(decoded), everyForm(written));
  }
}
