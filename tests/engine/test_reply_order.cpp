// SPDX-License-Identifier: GPL-3.0-or-later
// An adapter that answers one command twice puts every later reply one
// command late. Whatever the job, that must end as a garbled reply, never as
// bytes shifted by one: on both kinds of link, with the adapter answering at
// once (the second reply is waiting before the next command goes out) and
// paced at 9600 baud (it shows only after the job's last reply).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dravik.h"
#include "JobResult.h"
#include "SimLink.h"
#include "SimulatedLink.h"
#include "TestFiles.h"
#include "WxStrings.h"
#include "ZelmProgrammer.h"

using ::testing::HasSubstr;
using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using Bytes = std::vector<unsigned char>;

namespace {

enum class Job { Read, BlankRead, Verify };

struct DoubleReplyCase {
  const char* name;
  Job job;
  bool pty;
  bool paced;
  bool doubled;  // false: the same job on a well-behaved adapter
  zelmsim::Terminator terminator;
};

void PrintTo(const DoubleReplyCase& c, std::ostream* os) { *os << c.name; }

// An engine on the simulated adapter, on a pty or in this process.
struct Adapter {
  explicit Adapter(bool pty) {
    if (pty) {
      onPty.reset(new SimLink(ChipKind::AT89S52));
      ok = static_cast<bool>(onPty->ready());
      return;
    }
    std::string error;
    std::shared_ptr<zelmsim::SimulatedLink> link = zelmsim::openSimulatedLink("sim:89S52", error);
    ok = link != nullptr;
    if (!ok) return;
    inProcess = link.get();
    own.setLink(link);
  }
  ZelmProgrammer& engine() { return onPty ? onPty->engine : own; }
  AdapterSim& sim() { return onPty ? onPty->sim : inProcess->adapter(); }
  std::string device() { return onPty ? onPty->sim.slavePath() : "sim:89S52"; }

  ScopedWorkDir dir;
  std::unique_ptr<SimLink> onPty;
  zelmsim::SimulatedLink* inProcess = nullptr;
  ZelmProgrammer own;
  bool ok = false;
};

std::string reply(unsigned value, zelmsim::Terminator t) {
  const std::string digits = std::to_string(value);
  if (t == zelmsim::Terminator::CRLF) return digits + "\r\n";
  return digits + (t == zelmsim::Terminator::LF ? "\n" : "\r");
}

class DoubleReply : public testing::TestWithParam<DoubleReplyCase> {};

TEST_P(DoubleReply, EndsAsAGarbledReplyNeverAsShiftedBytes) {
  const DoubleReplyCase& c = GetParam();
  Adapter a(c.pty);
  ASSERT_TRUE(a.ok);
  a.sim().setTerminator(c.terminator);
  a.sim().setPaced(c.paced);

  Bytes flash;
  std::size_t twiceAt = 0;
  if (c.job == Job::Read) {
    // Distinct bytes: "Read 455 bytes" with the file shifted from byte 22 on.
    for (unsigned k = 0; k < 60; ++k) flash.push_back(static_cast<unsigned char>(k * 7 + 1));
    twiceAt = 22;
  } else {
    // Blank, or all 00, but for the last byte, which a shift never reaches.
    flash.assign(40, c.job == Job::BlankRead ? 0xFF : 0x00);
    flash.back() = c.job == Job::BlankRead ? 0x00 : 0x01;
  }
  a.sim().setFlash(flash);
  if (c.doubled) {
    for (std::size_t k = 0; k < twiceAt; ++k)
      a.sim().queueReply('g', reply(flash[k], c.terminator));
    a.sim().queueReply('g',
                       reply(flash[twiceAt], c.terminator) + reply(flash[twiceAt], c.terminator));
  }

  JobResult result;
  if (c.job == Job::Verify) {
    Bytes image(flash.size(), 0x00);
    result = a.engine().verifyImage(image, nullptr);
  } else {
    result = a.engine().readFlash(static_cast<long>(flash.size()), nullptr);
  }

  if (!c.doubled) {
    if (c.job == Job::Verify) {
      EXPECT_EQ(result.kind, JobResult::Mismatch) << utf8(result.text);
      EXPECT_EQ(result.address, flash.size() - 1);
    } else {
      ASSERT_EQ(result.kind, JobResult::Ok) << utf8(result.text);
      EXPECT_EQ(result.bytes, flash);
    }
    return;
  }
  EXPECT_EQ(result.kind, JobResult::Adapter) << utf8(result.text);
  EXPECT_THAT(utf8(result.text), HasSubstr("Garbled reply from adapter"));
  if (!c.paced && c.job == Job::Read) {
    // Answered at once: the second reply is there before the next "g" goes out.
    const std::string twice = std::to_string(flash[twiceAt]) +
                              (c.terminator == zelmsim::Terminator::LF ? "\\n" : "\\r") +
                              (c.terminator == zelmsim::Terminator::CRLF ? "\\n" : "");
    EXPECT_EQ(utf8(result.text), "Read stopped at 0x0017: Garbled reply from adapter: \"" + twice +
                                     "\" was waiting before \"g\" was sent (" + a.device() + ")");
    EXPECT_EQ(result.bytes, Bytes(flash.begin(), flash.begin() + 23));
  }
}

using T = zelmsim::Terminator;
INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleReply,
    testing::Values(
        DoubleReplyCase{"ReadPty", Job::Read, true, false, true, T::CR},
        DoubleReplyCase{"ReadPtyPaced", Job::Read, true, true, true, T::CR},
        DoubleReplyCase{"ReadInProcess", Job::Read, false, false, true, T::CR},
        DoubleReplyCase{"ReadInProcessPaced", Job::Read, false, true, true, T::CR},
        DoubleReplyCase{"ReadPtyCrLf", Job::Read, true, false, true, T::CRLF},
        DoubleReplyCase{"ReadPtyCrLfPaced", Job::Read, true, true, true, T::CRLF},
        DoubleReplyCase{"ReadPtyLf", Job::Read, true, false, true, T::LF},
        DoubleReplyCase{"BlankReadPty", Job::BlankRead, true, false, true, T::CR},
        DoubleReplyCase{"BlankReadPtyPaced", Job::BlankRead, true, true, true, T::CR},
        DoubleReplyCase{"VerifyPty", Job::Verify, true, false, true, T::CR},
        DoubleReplyCase{"VerifyPtyPaced", Job::Verify, true, true, true, T::CR},
        DoubleReplyCase{"VerifyInProcessPaced", Job::Verify, false, true, true, T::CR},
        // The same jobs on an adapter that answers once: nothing is taken for a fault.
        DoubleReplyCase{"CleanReadPtyPaced", Job::Read, true, true, false, T::CR},
        DoubleReplyCase{"CleanReadPtyCrLfPaced", Job::Read, true, true, false, T::CRLF},
        DoubleReplyCase{"CleanReadInProcessCrLf", Job::Read, false, false, false, T::CRLF},
        DoubleReplyCase{"CleanVerifyPtyCrLf", Job::Verify, true, false, false, T::CRLF}),
    [](const testing::TestParamInfo<DoubleReplyCase>& info) { return info.param.name; });

// The last reply of detection is checked too: it sends no "r" of its own.
TEST(DoubleReplyDetection, ASecondAnswerToTheLastSignatureReadFailsDetection) {
  Adapter a(true);
  ASSERT_TRUE(a.ok);
  a.sim().setPaced(true);
  a.sim().queueReply('c', "30\r");
  a.sim().queueReply('c', "82\r82\r");
  Dravik chip;
  const LinkResult r = a.engine().detectDravik(&chip);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(utf8(r.failure),
            "Garbled reply from adapter to \"c671154176c\": \"82\\r\" went on with "
            "\"82\\r\" after its terminator (" +
                a.device() + ")");
}

}  // namespace
