// SPDX-License-Identifier: GPL-3.0-or-later
// One faulty board, programmed through zelmprog and through the station's
// worker on the same simulated adapter (a pseudo-terminal): the two
// records are the same, field by field.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "AdapterSim.h"
#include "CliRun.h"
#include "GangTest.h"
#include "ImageChecksums.h"
#include "RunnerTest.h"
#include "StationWorker.h"
#include "TestFiles.h"
#include "TestImages.h"

namespace {

// Detection and lock bits (6), "p" and "w", then the 0x202 bytes of the
// image with its number, "w" "r", "p" "w": garbage from the verify's 20th byte.
constexpr int kGarbageAt = 6 + 2 + 3 + 0x202 + 2 + 2 + 20;

BoardRecord onlyRecord(const std::string& path) {
  const std::vector<BoardRecord> records = recordsIn(path);
  EXPECT_EQ(records.size(), 1u) << path;
  return records.empty() ? BoardRecord() : records.front();
}

TEST(OneRecord, AFaultyBoardIsRecordedAlikeByZelmprogAndTheStation) {
  ScopedWorkDir dir;
  ASSERT_TRUE(writeBytes(dir.file("fw.bin"), pattern(0x100)));
  zelmsim::AdapterSim sim(zelmsim::ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());

  // zelmprog write, as an operator's script runs it.
  sim.garbageAfter(kGarbageAt);
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {
      "write",         "fw.bin", "-P",          sim.portName(),
      "--serial",      "5000",   "--serial-at", "0x200",
      "--serial-size", "2",      "--records",   dir.file("cli.sqlite")};
  const CliRun cli = runZelmprog(args, options);
  EXPECT_EQ(cli.exitCode, 4) << describe(args, cli);

  // The station's worker on the same adapter, with the same settings.
  sim.clearFaults();
  sim.placeNewChip();
  sim.clearRecording();
  sim.garbageAfter(kGarbageAt);
  auto job = std::make_shared<StationJob>();
  std::string error;
  ASSERT_TRUE(loadStationImage(dir.file("fw.bin"), *job, error)) << error;
  job->serial.enabled = true;
  job->serial.start = 5000;
  job->serial.address = 0x200;
  job->serial.size = 2;
  job->series = "from 5000 step 1";
  job->records = dir.file("station.sqlite");
  OpenedStore opened = openRecordsStore(job->records);
  ASSERT_TRUE(opened) << opened.error;
  std::shared_ptr<RecordsStore> store(std::move(opened.store));
  ASSERT_TRUE(openStationRun(*job, store, error)) << error;
  StationWorker worker(sim.slavePath(), 1);
  worker.start(job, store, false);
  ASSERT_TRUE(waitUntil([&] { return !worker.busy(); }));
  worker.join();
  const std::vector<BoardOutcome> done = worker.take().finished;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, 4) << done[0].error;

  const BoardRecord a = onlyRecord(dir.file("cli.sqlite"));
  const BoardRecord b = onlyRecord(dir.file("station.sqlite"));
  // Each front end names its command; the times are the boards' own.
  EXPECT_EQ(a.command, "write");
  EXPECT_EQ(b.command, "station");
#define SAME(field) EXPECT_EQ(a.field, b.field) << #field
  SAME(host);
  SAME(user);
  SAME(version);
  SAME(port);
  SAME(adapterSerial);
  SAME(chip);
  SAME(signature);
  SAME(fileName);
  SAME(fileSize);
  SAME(imageCrc32);
  SAME(imageSha256);
  SAME(hasBoardCrc);
  SAME(boardCrc32);
  SAME(bytes);
  SAME(hasSerial);
  SAME(serialSeries);
  SAME(serialNumber);
  SAME(serialValue);
  SAME(serialReused);
  SAME(serialState);
  SAME(passed);
  SAME(failure);
  SAME(exitCode);
  SAME(error);
  SAME(lot);
  SAME(workOrder);
  SAME(operatorName);
#undef SAME
  ASSERT_EQ(a.steps.size(), b.steps.size());
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    EXPECT_EQ(a.steps[i].name, b.steps[i].name) << "step " << i;
    EXPECT_EQ(a.steps[i].passed, b.steps[i].passed) << "step " << i;
  }
  // What the fault made of them.
  EXPECT_FALSE(a.passed);
  EXPECT_TRUE(a.startMs && *a.startMs <= a.timeMs);
  EXPECT_TRUE(b.startMs && *b.startMs <= b.timeMs);
  EXPECT_EQ(a.failure, "verify");
  EXPECT_EQ(a.serialValue, "5000");
  EXPECT_EQ(a.fileName, "fw.bin");
  EXPECT_THAT(a.error, ::testing::HasSubstr("Verify stopped at 0x0014"));
  std::vector<std::string> steps;
  for (const BoardStep& s : a.steps) steps.push_back(s.name);
  EXPECT_THAT(steps, ::testing::ElementsAre("erase", "write", "verify"));
}

// One job file, run by zelmprog from the folder above it and by the station:
// one series, the station's board taking the number after zelmprog's.
TEST(OneRecord, ZelmprogAndTheStationContinueAJobsSeries) {
  ScopedWorkDir dir;
  ASSERT_EQ(mkdir(dir.file("line").c_str(), 0755), 0);
  ASSERT_TRUE(writeBytes(dir.file("line/fw.bin"), pattern(0x100)));
  const FileSha256 sum = fileSha256(dir.file("line/fw.bin"));
  ASSERT_TRUE(sum.ok) << sum.error;
  ASSERT_TRUE(writeFile(dir.file("line/job.toml"),
                        "image = \"fw.bin\"\nimage_sha256 = \"" + sum.hex +
                            "\"\nrecords = \"records.sqlite\"\n[serial]\nstart = 100\n"
                            "at = 0x200\nsize = 2\n"));
  zelmsim::AdapterSim sim(zelmsim::ChipKind::AT89S52);
  ASSERT_TRUE(sim.start());
  CliOptions options;
  options.cwd = dir.path();
  const std::vector<std::string> args = {"run", "line/job.toml", "-P", sim.portName()};
  const CliRun cli = runZelmprog(args, options);
  ASSERT_EQ(cli.exitCode, 0) << describe(args, cli);

  auto job = std::make_shared<StationJob>();
  std::string error;
  ASSERT_TRUE(loadStationJob(dir.file("line/job.toml"), *job, error)) << error;
  OpenedStore opened = openRecordsStore(job->records);
  ASSERT_TRUE(opened) << opened.error;
  std::shared_ptr<RecordsStore> store(std::move(opened.store));
  ASSERT_TRUE(openStationRun(*job, store, error)) << error;
  sim.placeNewChip();
  StationWorker worker(sim.slavePath(), 1);
  worker.start(job, store, false);
  ASSERT_TRUE(waitUntil([&] { return !worker.busy(); }));
  worker.join();
  const std::vector<BoardOutcome> done = worker.take().finished;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].pass) << done[0].error;

  const std::vector<BoardRecord> records = recordsIn(dir.file("line/records.sqlite"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].serialSeries, "job.toml");
  EXPECT_EQ(records[1].serialSeries, "job.toml");
  EXPECT_EQ(records[0].serialValue, "100");
  EXPECT_EQ(records[1].serialValue, "101") << "the station goes on with zelmprog's series";
}

}  // namespace
