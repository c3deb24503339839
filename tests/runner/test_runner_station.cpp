// SPDX-License-Identifier: GPL-3.0-or-later
// The station's workers without a window: their threads, the production
// run they share, and the tile state they leave.
#include <gmock/gmock.h>

#include <set>

#include "GangTest.h"
#include "RunnerTest.h"
#include "StationWorker.h"
#include "TestFiles.h"
#include "TestImages.h"

namespace {

// A write of fw.bin with serial numbers from 5000 at 0x0200 into an SQLite file.
std::shared_ptr<StationJob> numberedJob(const ScopedWorkDir& dir,
                                        std::shared_ptr<RecordsStore>& store) {
  auto job = std::make_shared<StationJob>();
  std::string error;
  EXPECT_TRUE(writeBytes(dir.file("fw.bin"), pattern(0x100)));
  EXPECT_TRUE(loadStationImage(dir.file("fw.bin"), *job, error)) << error;
  job->serial.enabled = true;
  job->serial.start = 5000;
  job->serial.address = 0x200;
  job->serial.size = 2;
  job->series = "station";
  job->records = dir.file("records.sqlite");
  OpenedStore opened = openRecordsStore(job->records);
  EXPECT_TRUE(opened) << opened.error;
  store = std::shared_ptr<RecordsStore>(std::move(opened.store));
  EXPECT_TRUE(openStationRun(*job, store, error)) << error;
  return job;
}

std::vector<BoardOutcome> finishedOf(StationWorker& worker) {
  EXPECT_TRUE(waitUntil([&] { return !worker.busy(); }));
  worker.join();
  return worker.take().finished;
}

// Two tiles at once, twice each: four boards, four numbers, and the sim's
// chip kept between starts.
TEST(StationWorkerThreads, TwoTilesShareOneRunAndNeverOneNumber) {
  ScopedWorkDir dir;
  std::shared_ptr<RecordsStore> store;
  const std::shared_ptr<StationJob> job = numberedJob(dir, store);
  ASSERT_TRUE(job->production);
  StationWorker a("sim:89S52", 1), b("sim:89S52", 2);
  std::set<std::string> numbers;
  for (int round = 0; round < 2; ++round) {
    a.start(job, store, false);
    b.start(job, store, false);
    for (StationWorker* w : {&a, &b}) {
      const std::vector<BoardOutcome> done = finishedOf(*w);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_TRUE(done[0].pass) << done[0].error;
      EXPECT_EQ(done[0].result, "ok");
      numbers.insert(done[0].serialText);
    }
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"5000", "5001", "5002", "5003"}));
  const std::vector<BoardRecord> records = recordsIn(dir.file("records.sqlite"));
  ASSERT_EQ(records.size(), 4u);
  for (const BoardRecord& r : records) {
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.command, "station");
    EXPECT_EQ(r.fileName, "fw.bin") << "the base name, as zelmprog records it";
    EXPECT_EQ(r.steps.size(), 3u) << "erase, write, verify";
  }
}

// Auto with no board: the tile waits, and a stop ends the wait.
TEST(StationWorkerThreads, AutoWaitsForABoardUntilStopped) {
  ScopedWorkDir dir;
  std::shared_ptr<RecordsStore> store;
  const std::shared_ptr<StationJob> job = numberedJob(dir, store);
  StationWorker worker("sim:none", 1);
  worker.start(job, store, true);
  ASSERT_TRUE(waitUntil([&] { return worker.take().stage == "Waiting for a board"; }));
  worker.stop();
  const std::vector<BoardOutcome> done = finishedOf(worker);
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(worker.take().stage, "Stopped");
  EXPECT_TRUE(recordsIn(dir.file("records.sqlite")).empty());
}

}  // namespace
