// SPDX-License-Identifier: GPL-3.0-or-later
// The flash jobs name each stage and its total before the stage's first
// progress value: programming the erase and then the write, verifying and
// reading one stage each. The window's gauge calls stay as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordingView.h"
#include "SimLink.h"
#include "ZelmProgrammer.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t k = 0; k < size; ++k) {
    const uint8_t b = static_cast<uint8_t>(k * 37 + 5);
    bytes[k] = b == 0xFF ? 0x5A : b;
  }
  return bytes;
}

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::Erase:
      return "erase";
    case Stage::Write:
      return "write";
    case Stage::Verify:
      return "verify";
    case Stage::Read:
      return "read";
  }
  return "?";
}

// Every stage and gauge call, each with the number of commands the adapter
// had taken by then: that pins a stage to the exchange it comes before.
class StageStampView : public RecordingView {
 public:
  explicit StageStampView(const zelmsim::AdapterSim& sim) : sim(sim) {}
  void beginStage(Stage stage, unsigned long total) override {
    stamp(std::string("stage ") + stageName(stage) + " " + std::to_string(total));
  }
  void setProgressRange(int range) override {
    stamp("range " + std::to_string(range));
    RecordingView::setProgressRange(range);
  }
  void setProgressValue(int value) override {
    stamp("value " + std::to_string(value));
    RecordingView::setProgressValue(value);
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(stampMutex);
    return log;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> only;
    for (const std::string& e : events())
      if (e.rfind("stage ", 0) == 0) only.push_back(e);
    return only;
  }

 private:
  void stamp(const std::string& what) {
    const std::size_t taken = sim.commands().size();
    std::lock_guard<std::mutex> lock(stampMutex);
    log.push_back(what + " @" + std::to_string(taken));
  }
  const zelmsim::AdapterSim& sim;
  mutable std::mutex stampMutex;
  std::vector<std::string> log;
};

struct StageCase {
  const char* name;
  std::function<void(zelmsim::AdapterSim&)> prepare;
  std::function<JobResult(ZelmProgrammer&, JobView*)> job;
  // Each stage with the commands the adapter had taken when it began.
  std::vector<std::string> stages;
};

class FlashStages : public ::testing::TestWithParam<StageCase> {};

const Bytes kImage = pattern(25);

TEST_P(FlashStages, EachStageIsNamedWithItsTotalBeforeItsFirstValue) {
  const StageCase& c = GetParam();
  SimLink link;
  ASSERT_TRUE(link.ready());
  c.prepare(link.sim);
  StageStampView view(link.sim);

  const JobResult job = c.job(link.engine, &view);
  ASSERT_TRUE(job) << job.text;

  EXPECT_THAT(view.stages(), ElementsAreArray(c.stages));
  // No value before the first stage; the values of a stage follow it.
  const std::vector<std::string> events = view.events();
  ASSERT_FALSE(events.empty());
  std::size_t firstStage = events.size(), firstValue = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind("stage ", 0) == 0 && firstStage == events.size()) firstStage = i;
    if (events[i].rfind("value ", 0) == 0 && firstValue == events.size()) firstValue = i;
  }
  EXPECT_LT(firstStage, firstValue) << ::testing::PrintToString(events);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FlashStages,
    ::testing::Values(
        // "p e r" erase; the write's "p w" and bytes follow.
        StageCase{"Program",
                  [](zelmsim::AdapterSim&) {},
                  [](ZelmProgrammer& e, JobView* v) { return e.programImage(kImage, v); },
                  {"stage erase 1 @0", "stage write 25 @3"}},
        StageCase{"Verify",
                  [](zelmsim::AdapterSim& s) { s.setFlash(kImage); },
                  [](ZelmProgrammer& e, JobView* v) { return e.verifyImage(kImage, v); },
                  {"stage verify 25 @0"}},
        StageCase{"ReadCount",
                  [](zelmsim::AdapterSim& s) { s.setFlash(kImage); },
                  [](ZelmProgrammer& e, JobView* v) { return e.readFlash(40, v); },
                  {"stage read 40 @0"}},
        // The dump's total is known once "b" is answered ("p", "b").
        StageCase{"Dump",
                  [](zelmsim::AdapterSim& s) { s.setFlash(kImage); },
                  [](ZelmProgrammer& e, JobView* v) { return e.readFlash(-1, v, 8192); },
                  {"stage read 25 @2"}},
        StageCase{"BlankCheck",
                  [](zelmsim::AdapterSim&) {},
                  [](ZelmProgrammer& e, JobView* v) { return e.readFlash(8192, v); },
                  {"stage read 8192 @0"}}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// The window's gauge sees the same calls, in the same order, as before the
// stages: range, then values; the stages reach only a view that asks.
TEST(FlashStagesGauge, ProgrammingKeepsTheGaugeSequence) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  StageStampView view(link.sim);
  ASSERT_TRUE(link.engine.programImage(kImage, &view));
  std::vector<std::string> gauge;
  for (const std::string& e : view.events())
    if (e.rfind("stage ", 0) != 0) gauge.push_back(e);
  EXPECT_THAT(gauge, ElementsAre("range 24 @0", "value 0 @6", "value 10 @16", "value 20 @26",
                                 "value 0 @30"));
}

// A job refused before it starts names no stage.
TEST(FlashStagesRefused, TooLargeImageAndEarlyStopNameNone) {
  SimLink link;
  ASSERT_TRUE(link.ready());
  StageStampView view(link.sim);
  link.engine.setFlashLimit(10);
  EXPECT_EQ(link.engine.programImage(kImage, &view).kind, JobResult::TooLarge);
  link.engine.setFlashLimit(0);
  link.engine.setJobEnable(false);
  EXPECT_EQ(link.engine.programImage(kImage, &view).kind, JobResult::Canceled);
  EXPECT_THAT(view.stages(), ElementsAre());
  EXPECT_THAT(link.sim.commands(), ElementsAre());
}

}  // namespace
