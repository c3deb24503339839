// SPDX-License-Identifier: GPL-3.0-or-later
// Many short detect, write, verify and dump cycles against an adapter that
// misbehaves at a random command: every job ends done or with a failure a user
// can read, no job that met a lost adapter or garbage says it succeeded, none
// hangs, and no descriptor is left behind.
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
#include "Dravik.h"
#include "JobResult.h"
#include "RecordingView.h"
#include "ReplyParser.h"
#include "TestFiles.h"
#include "WxStrings.h"
#include "ZelmProgrammer.h"

namespace {

using zelmsim::AdapterSim;
using zelmsim::ChipKind;

constexpr int kCycles = 200;
constexpr std::size_t kImageSize = 256;
// Detection ("p" and two "c"), then the lock bits ("p", "c", "r").
constexpr int kDetectCommands = 3 + 3;
// A write: erase ("p", "e", "r"), "p", "w", one "d" per byte, "w", "r".
constexpr int kProgramCommands = 3 + 2 + static_cast<int>(kImageSize) + 2;
// A verify: "p", "w", one "g" per byte, "r".
constexpr int kVerifyCommands = 2 + static_cast<int>(kImageSize) + 1;
// A dump: "p", "b", one "g" per byte, "r".
constexpr int kDumpCommands = 2 + static_cast<int>(kImageSize) + 1;
constexpr int kCycleCommands = kDetectCommands + kProgramCommands + kVerifyCommands + kDumpCommands;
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

TEST_F(FaultSoak, EveryJobEndsDoneOrFailsClearlyAndLeavesNoDescriptor) {
  ASSERT_TRUE(plugIn());
  engine.setRepportWindow(&view);
  const wxString imagePath = wxString::FromUTF8(work.file("image.bin"));
  const wxString dumpPath = wxString::FromUTF8(work.file("dump.bin"));
  std::mt19937 rng(0x50A4);
  std::map<std::string, int> outcomes;

  // Runs the cycle's jobs until one fails; returns their texts joined by " / ".
  const auto cycle = [&](Fault fault, int at, const std::string& label) -> std::string {
    std::vector<unsigned char> image(kImageSize);
    for (unsigned char& b : image) b = static_cast<unsigned char>(rng() & 0xFF);
    // The last byte is never 0xFF, so "b" counts the whole image.
    if (image.back() == 0xFF) image.back() = 0;
    writeBytes(work.file("image.bin"), image);
    sim->clearRecording();
    arm(fault, at, rng());
    const std::string kind = faultName(fault);
    // A job met the fault when the struck command was one of its own. A lost
    // adapter or garbage then leaves it no way to succeed; a stray line feed
    // after a CR reply belongs to that reply and may pass unnoticed.
    const bool fatal = fault == Fault::Mute || fault == Fault::HangUp || fault == Fault::Garbage;
    std::string texts;
    const auto job = [&](const char* name, const std::function<wxString()>& run,
                         const std::function<bool(const wxString&)>& succeeded) {
      const int before = static_cast<int>(sim->commands().size());
      long ms = 0;
      const wxString result = timed(run, ms);
      const int after = static_cast<int>(sim->commands().size());
      EXPECT_LE(ms, kJobBoundMs) << label << ", " << name;
      const bool met = fault != Fault::None && before <= at && at < after;
      texts += (texts.empty() ? "" : " / ") + utf8(result);
      if (succeeded(result)) {
        EXPECT_FALSE(met && fatal)
            << label << ": " << name << " met the fault and ended \"" << utf8(result) << "\"";
        return true;
      }
      EXPECT_TRUE(isFailureText(result))
          << label << ": " << name << " ended \"" << utf8(result) << "\"";
      ++outcomes[kind + ": " + name + " failed"];
      return false;
    };

    Dravik chip;
    if (!job(
            "detection",
            [&] {
              LinkResult r = engine.detectDravik(&chip);
              if (r) r = engine.readLockBits(&chip);
              if (!r) return r.failure;
              return chip.flashSize() == 8192 ? wxString("Chip detected")
                                              : wxString("Chip NOT detected");
            },
            [](const wxString& r) { return r == "Chip detected"; }))
      return texts;
    if (!job(
            "write", [&] { return engine.programFile(imagePath, &view); },
            [](const wxString& r) { return r == "OK"; }))
      return texts;
    if (!job(
            "verify", [&] { return engine.verifyFlash(imagePath, &view); },
            [](const wxString& r) { return r == "Verify OK"; }))
      return texts;
    // "Verify OK" must be true, whatever the adapter did on the way.
    const std::vector<uint8_t> flash = sim->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()))
        << label << ": \"Verify OK\" for a flash that differs from the image";
    if (!job(
            "dump", [&] { return engine.dumpFlash(dumpPath, &view); },
            [](const wxString& r) { return r == "OK"; }))
      return texts;
    EXPECT_EQ(readBytes(work.file("dump.bin")), image) << label << ": the dump says OK";
    ++outcomes[kind + ": all done"];
    return texts;
  };

  for (int i = 0; i < kCycles; ++i) {
    const Fault fault = pickFault(rng);
    const int at = static_cast<int>(rng() % kCycleCommands);
    if (fault == Fault::None) {
      EXPECT_EQ(cycle(fault, 0, "clean"), "Chip detected / OK / Verify OK / OK")
          << "cycle " << i << ", clean";
      continue;
    }
    const std::string label = "cycle " + std::to_string(i) + ", " + faultName(fault) + " after " +
                              std::to_string(at) + " commands";
    cycle(fault, at, label);
    // Recover as a user would: replug after a hang-up, else reopen the port.
    if (fault == Fault::HangUp || sim->hungUp()) {
      ASSERT_TRUE(plugIn()) << label;
    } else {
      sim->clearFaults();
      ASSERT_GE(engine.setupComm(), 0) << label;
    }
  }
  for (const auto& [what, count] : outcomes) RecordProperty(what, count);

  // The adapter still serves a plain cycle after all that.
  EXPECT_EQ(cycle(Fault::None, 0, "clean cycle after the soak"),
            "Chip detected / OK / Verify OK / OK");

  engine.closePort();
  sim.reset();
  EXPECT_LE(openDescriptorCount(), descriptorsBefore);
}

}  // namespace
