// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog's phases are the stages the engine announces: the JSON of write
// (with and without the verify), read and blank-check shows one phase per
// stage, with the stage's total, in the engine's order. The board runner's
// view takes them from the stages, whatever the gauge calls do.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "CliTest.h"
#include "ExitCode.h"
#include "StageView.h"
#include "ZelmProgrammer.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Writes down the stages an engine announces, as "name total".
class StageList : public JobView {
 public:
  void beginStage(Stage stage, unsigned long total) override {
    stages.push_back(std::string(phaseName(stage)) + " " + std::to_string(total));
  }
  void setProgressRange(int) override {}
  void setProgressValue(int) override {}
  void clearRepport() override {}
  void appendRepport(const wxString&) override {}
  void setStatus(const wxString&) override {}
  void jobEnded() override {}
  std::vector<std::string> stages;
};

// The phases of zelmprog's JSON progress events, as "name total", one per
// phase in order; each must start at 0 and end at its total.
std::vector<std::string> jsonPhases(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> phases;
  std::string current;
  unsigned long lastDone = 0, lastTotal = 0;
  for (const nlohmann::json& e : events) {
    if (e["event"] != "progress") continue;
    const std::string phase = e["phase"];
    const unsigned long done = e["done"], total = e["total"];
    if (phase != current) {
      if (!current.empty()) {
        EXPECT_EQ(lastDone, lastTotal) << current << " ended short";
      }
      EXPECT_EQ(done, 0u) << phase << " began at " << e;
      phases.push_back(phase + " " + std::to_string(total));
      current = phase;
    }
    lastDone = done;
    lastTotal = total;
  }
  if (!current.empty()) {
    EXPECT_EQ(lastDone, lastTotal) << current << " ended short";
  }
  return phases;
}

struct StagesCase {
  const char* name;
  std::vector<std::string> args;
  Bytes flash;  // what the chip holds before the run
  std::size_t stageCount;
  // The engine jobs the command runs, on an engine of the test's own.
  std::function<void(ZelmProgrammer&, JobView*, const Bytes&)> jobs;
};

const Bytes kImage = pattern(700);

class JsonStages : public CliSim, public ::testing::WithParamInterface<StagesCase> {};

TEST_P(JsonStages, PhasesAreTheStagesTheEngineAnnounces) {
  const StagesCase& c = GetParam();
  writeBytes(file("fw.bin"), kImage);

  // The engine on an adapter of its own, with the same flash, announces its stages.
  zelmsim::AdapterSim other;
  ASSERT_TRUE(other.start());
  if (!c.flash.empty()) other.setFlash(c.flash);
  StageList announced;
  {
    ZelmProgrammer engine;
    engine.setLogFile(wxString());
    engine.setComDevice(other.portName());
    ASSERT_GE(engine.setupComm(), 0);
    c.jobs(engine, &announced, kImage);
  }
  ASSERT_FALSE(announced.stages.empty());
  EXPECT_EQ(announced.stages.size(), c.stageCount);

  if (!c.flash.empty()) sim.setFlash(c.flash);
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const CliRun r = run(args);
  ASSERT_EQ(r.exitCode, kExitOk) << describe(args, r);
  EXPECT_THAT(jsonPhases(jsonLines(r.out)), ElementsAreArray(announced.stages)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, JsonStages,
    ::testing::Values(
        StagesCase{"Write",
                   {"write", "fw.bin"},
                   {},
                   3,
                   [](ZelmProgrammer& e, JobView* v, const Bytes& image) {
                     e.programImage(image, v);
                     e.verifyImage(image, v);
                   }},
        StagesCase{
            "WriteNoVerify",
            {"write", "--no-verify", "fw.bin"},
            {},
            2,
            [](ZelmProgrammer& e, JobView* v, const Bytes& image) { e.programImage(image, v); }},
        StagesCase{"Read",
                   {"read", "out.bin"},
                   pattern(300),
                   1,
                   [](ZelmProgrammer& e, JobView* v, const Bytes&) { e.readFlash(-1, v, 8192); }},
        StagesCase{"BlankCheck",
                   {"blank-check"},
                   {},
                   1,
                   [](ZelmProgrammer& e, JobView* v, const Bytes&) { e.readFlash(8192, v); }}),
    [](const ::testing::TestParamInfo<StagesCase>& info) { return std::string(info.param.name); });

// The board runner's view hears the stages and the values; what it reports
// follows the stages, whatever the gauge's cadence.
class ProgressList : public BoardReporter {
 public:
  void started(const BoardRequest&) override {}
  void note(const BoardRequest&, bool, const std::string&) override {}
  void progress(const BoardRequest&, Stage phase, unsigned long done,
                unsigned long total) override {
    events.push_back(std::string(phaseName(phase)) + " " + std::to_string(done) + "/" +
                     std::to_string(total));
  }
  void finished(const BoardRequest&, const BoardResult&) override {}
  std::vector<std::string> events;
};

TEST(StageViewPhases, FollowTheStagesNotTheGauge) {
  const BoardRequest request;
  ProgressList heard;
  StageView view(request, heard);
  // No value at all during the erase, a range that says nothing, values
  // at any cadence, the drop to 0 at the end.
  view.beginStage(Stage::Erase, 1);
  view.setProgressRange(99);
  view.beginStage(Stage::Write, 100);
  view.setProgressValue(0);
  view.setProgressValue(7);
  view.setProgressValue(5);
  view.setProgressValue(63);
  view.setProgressValue(0);
  view.finish();
  view.beginStage(Stage::Verify, 100);
  view.setProgressValue(100);
  view.finish();
  EXPECT_THAT(heard.events,
              ElementsAre("erase 0/1", "erase 1/1", "write 0/100", "write 7/100", "write 63/100",
                          "write 100/100", "verify 0/100", "verify 100/100"));
}

// A job that fails in a stage leaves it short: only finish completes it.
TEST(StageViewPhases, AFailedStageIsNotCompleted) {
  const BoardRequest request;
  ProgressList heard;
  StageView view(request, heard);
  view.beginStage(Stage::Read, 50);
  view.setProgressValue(20);
  EXPECT_THAT(heard.events, ElementsAre("read 0/50", "read 20/50"));
}

}  // namespace
