// Many short write-then-verify cycles against an adapter that misbehaves at a
// random command: every cycle ends verified or with a failure a user can read,
// none hangs, and no descriptor is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "RecordingView.h"
#include "TestFiles.h"
#include "ZelmProgrammer.h"

namespace {

using zelmsim::AdapterSim;
using zelmsim::ChipKind;

constexpr int kCycles = 200;
constexpr std::size_t kImageSize = 256;
// A write: erase ("p", "e", "r"), "p", "w", one "d" per byte, "w", "r".
constexpr int kProgramCommands = 3 + 2 + static_cast<int>(kImageSize) + 2;
// A verify: "p", "w", one "g" per byte, "r".
constexpr int kVerifyCommands = 2 + static_cast<int>(kImageSize) + 1;
constexpr int kCycleCommands = kProgramCommands + kVerifyCommands;
// A hang check, not a speed target: the longest honest wait is the erase's.
constexpr int kJobBoundMs = kEraseReplyTimeoutMs + 2000;

enum class Fault { None, Mute, HangUp, Garbage, StrayByte };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::Mute:
      return "mute";
    case Fault::HangUp:
      return "hang-up";
    case Fault::Garbage:
      return "garbage";
    case Fault::StrayByte:
      return "stray byte";
  }
  return "?";
}

// A mute costs a full reply timeout, so it stays rare enough for the soak to
// take seconds, not minutes.
struct Share {
  Fault fault;
  int weight;
};
const Share kShares[] = {{Fault::None, 30},
                         {Fault::StrayByte, 22},
                         {Fault::Garbage, 22},
                         {Fault::HangUp, 21},
                         {Fault::Mute, 5}};

Fault pickFault(std::mt19937& rng) {
  int total = 0;
  for (const Share& s : kShares) total += s.weight;
  int roll = static_cast<int>(rng() % static_cast<unsigned>(total));
  for (const Share& s : kShares) {
    if (roll < s.weight) return s.fault;
    roll -= s.weight;
  }
  return Fault::None;
}

bool isFailureText(const wxString& text) {
  return !text.empty() && text != "OK" && text != "Verify OK" && text != "Canceled";
}

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

class FaultSoak : public ::testing::Test {
 protected:
  // A fresh adapter, and the engine's port opened on it.
  bool plugIn() {
    sim = std::make_unique<AdapterSim>(ChipKind::AT89S52);
    if (!sim->start()) return false;
    engine.setComDevice(wxString::FromUTF8(sim->portName()));
    return engine.setupComm() >= 0;
  }

  void arm(Fault fault, int at, uint32_t seed) {
    switch (fault) {
      case Fault::None:
        break;
      case Fault::Mute:
        sim->muteAfter(at);
        break;
      case Fault::HangUp:
        sim->hangUpAfter(at);
        break;
      case Fault::Garbage:
        sim->garbageAfter(at, seed);
        break;
      case Fault::StrayByte:
        sim->strayByteAfter(at);
        break;
    }
  }

  // Runs one job on a thread of its own, so that a job that never ends fails
  // the test instead of stalling it.
  wxString timed(const std::function<wxString()>& job, long& ms) {
    const auto start = std::chrono::steady_clock::now();
    std::future<wxString> done = std::async(std::launch::async, job);
    if (done.wait_for(std::chrono::milliseconds(kJobBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "job still running after " << kJobBoundMs << " ms";
      // Unplugging the adapter is the last way to end a wait on it.
      sim->stop();
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "FaultSoak: a job ignores even a hang-up; giving up\n");
        std::abort();
      }
    }
    const wxString result = done.get();
    ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    return result;
  }

  ScopedWorkDir work;
  const int descriptorsBefore = openDescriptorCount();
  ZelmProgrammer engine;
  RecordingView view;
  std::unique_ptr<AdapterSim> sim;
};

TEST_F(FaultSoak, EveryCycleVerifiesOrFailsClearlyAndLeavesNoDescriptor) {
  ASSERT_TRUE(plugIn());
  engine.setRepportWindow(&view);
  const wxString imagePath = wxString::FromUTF8(work.file("image.bin"));
  std::mt19937 rng(0x50A4);
  std::map<std::string, int> outcomes;

  // Returns what the cycle ended with: the write's text, then the verify's if it ran.
  const auto cycle = [&](Fault fault, int at, const std::string& label) -> std::string {
    std::vector<unsigned char> image(kImageSize);
    for (unsigned char& b : image) b = static_cast<unsigned char>(rng() & 0xFF);
    writeBytes(work.file("image.bin"), image);
    arm(fault, at, rng());
    const std::string kind = faultName(fault);

    long programMs = 0, verifyMs = 0;
    view.reset();
    const wxString programmed =
        timed([&] { return engine.programFile(imagePath, &view); }, programMs);
    EXPECT_LE(programMs, kJobBoundMs) << label;
    // Without its adapter part-way, a write must not report success.
    const bool lost = fault == Fault::Mute || fault == Fault::HangUp;
    if (programmed != "OK" || (lost && at < kProgramCommands)) {
      EXPECT_TRUE(isFailureText(programmed))
          << label << ": write ended \"" << utf8(programmed) << "\"";
      ++outcomes[kind + ": write failed"];
      return utf8(programmed);
    }

    view.reset();
    const wxString verified = timed([&] { return engine.verifyFlash(imagePath, &view); }, verifyMs);
    EXPECT_LE(verifyMs, kJobBoundMs) << label;
    if (verified == "Verify OK" && !lost) {
      const std::vector<uint8_t> flash = sim->flash();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()))
          << label << ": \"Verify OK\" for a flash that differs from the image";
      ++outcomes[kind + ": verified"];
    } else {
      EXPECT_TRUE(isFailureText(verified))
          << label << ": verify ended \"" << utf8(verified) << "\"";
      ++outcomes[kind + ": verify failed"];
    }
    return utf8(programmed) + " / " + utf8(verified);
  };

  for (int i = 0; i < kCycles; ++i) {
    const Fault fault = pickFault(rng);
    const int at = static_cast<int>(rng() % kCycleCommands);
    if (fault == Fault::None) {
      EXPECT_EQ(cycle(fault, 0, "clean"), "OK / Verify OK") << "cycle " << i << ", clean";
      continue;
    }
    const std::string label = "cycle " + std::to_string(i) + ", " + faultName(fault) + " after " +
                              std::to_string(at) + " commands";
    cycle(fault, at, label);
    // Recover as a user would: replug after a hang-up, else reopen the port,
    // which also drops whatever the fault left unread.
    if (fault == Fault::HangUp || sim->hungUp()) {
      ASSERT_TRUE(plugIn()) << label;
    } else {
      sim->clearFaults();
      ASSERT_GE(engine.setupComm(), 0) << label;
    }
  }
  for (const auto& [what, count] : outcomes) RecordProperty(what, count);

  // The adapter still serves a plain cycle after all that.
  EXPECT_EQ(cycle(Fault::None, 0, "clean cycle after the soak"), "OK / Verify OK");

  engine.closePort();
  sim.reset();
  EXPECT_LE(openDescriptorCount(), descriptorsBefore);
}

}  // namespace
