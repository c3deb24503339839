// SPDX-License-Identifier: GPL-3.0-or-later
// The station window with 8 simulated adapters: results, counters, faults,
// Auto with boards taken away and placed, serial numbers and records, and
// Stop and close mid-run.
#include <gmock/gmock.h>
#include <signal.h>
#include <wx/dnd.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <map>
#include <set>
#include <sstream>

#include "ImageChecksums.h"
#include "RecordsStore.h"
#include "SerialNumber.h"
#include "StationTest.h"
#include "WindowTest.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST_F(StationTest, EightBoardsAllPassWithCounters) {
  build();
  const std::size_t before = frame->tileCount();
  for (int i = 0; i < 6; ++i) addPty();
  ASSERT_TRUE(frame->addPort("sim:89S52"));
  ASSERT_TRUE(frame->addPort("sim:89S52"));
  ASSERT_EQ(frame->tileCount(), before + 8);
  // Only the tiles of this test take part.
  for (std::size_t i = 0; i < before; ++i) frame->tile(i)->onBox->SetValue(false);
  const auto image = loadImage(600);
  EXPECT_THAT(label(frame->imageInfo), StartsWith("600 bytes, CRC-32 "));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  for (std::size_t i = before; i < frame->tileCount(); ++i) {
    SCOPED_TRACE("tile " + std::to_string(i));
    EXPECT_EQ(result(i), "PASS");
    EXPECT_EQ(reason(i), "ok");
    EXPECT_EQ(label(frame->tile(i)->chipLabel), "Chip: AT89S52");
    EXPECT_EQ(label(frame->tile(i)->countsLabel), "1 board, 1 passed, 0 failed");
    EXPECT_THAT(label(frame->tile(i)->yieldLabel), StartsWith("yield 100.0 %, "));
  }
  for (auto& sim : sims) {
    const auto flash = sim->flash();
    EXPECT_EQ(std::vector<unsigned char>(flash.begin(), flash.begin() + 600), image);
    // The verify's closing read.
    EXPECT_EQ(lastOf(*sim, 1), std::vector<std::string>{"r"});
  }
  EXPECT_THAT(
      label(frame->countersLabel),
      StartsWith("Total 8   Passed 8   Failed 0   Stopped 0   Yield 100.0 %   Boards an hour "));
  EXPECT_EQ(frame->counts().total, 8);
  click(frame->resetButton);
  EXPECT_EQ(label(frame->countersLabel),
            "Total 0   Passed 0   Failed 0   Stopped 0   Yield -   Boards an hour -");
}

TEST_F(StationTest, AMutedAndAPulledAdapterFailWithTheirReasonsWhileTheOthersPass) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  for (int i = 0; i < 8; ++i) addPty();
  const auto image = loadImage(300);
  sims[2]->muteAfter(kBeforeFirstByte + 40);
  sims[5]->hangUpAfter(kBeforeFirstByte + 50);
  // Switched off: takes no part, and keeps its blank flash.
  frame->tile(first + 7)->onBox->SetValue(false);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE("tile " + std::to_string(i));
    const bool faulty = i == 2 || i == 5;
    EXPECT_EQ(result(first + i), faulty ? "FAIL" : "PASS");
    if (faulty) {
      EXPECT_THAT(reason(first + i), StartsWith("FAILED 4  Programming stopped at 0x"));
    }
  }
  EXPECT_THAT(reason(first + 5), HasSubstr("Adapter hung up"));
  EXPECT_EQ(result(first + 7), "-");
  EXPECT_EQ(sims[7]->commandCount(), 0u);
  EXPECT_THAT(label(frame->countersLabel),
              StartsWith("Total 7   Passed 5   Failed 2   Stopped 0   Yield 71.4 %"));
}

TEST_F(StationTest, AutoProgramsEachPlacedBoardOnce) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  SimProcess a, b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(frame->addPort(a.device()));
  ASSERT_TRUE(frame->addPort(b.device()));
  loadImage(200);
  click(frame->autoButton);
  auto passed = [&](std::size_t tile) {
    return pumpUntil([&] { return result(tile) == "PASS"; }, 60000);
  };
  ASSERT_TRUE(passed(first));
  ASSERT_TRUE(passed(first + 1));
  ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == 2; }, 60000));
  // Still there: not programmed again.
  pumpFor(1500);
  EXPECT_EQ(frame->counts().total, 2);
  EXPECT_THAT(label(frame->tile(first)->stageLabel), "Take the board away");

  for (int round = 0; round < 2; ++round) {
    a.signal(SIGUSR1);
    b.signal(SIGUSR1);
    // Each worker must have seen its board go before the next is placed.
    ASSERT_TRUE(pumpUntil(
        [&] {
          return label(frame->tile(first)->stageLabel) == "Waiting for a board" &&
                 label(frame->tile(first + 1)->stageLabel) == "Waiting for a board";
        },
        60000));
    a.signal(SIGUSR2);
    b.signal(SIGUSR2);
    const long want = 4 + 2 * round;
    ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == want; }, 60000))
        << label(frame->tile(first)->stageLabel) << " / "
        << label(frame->tile(first + 1)->stageLabel) << " / " << reason(first) << " / "
        << reason(first + 1);
    pumpFor(1500);
    EXPECT_EQ(frame->counts().total, want);
    EXPECT_EQ(frame->counts().passed, want);
  }
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(frame->counts().total, 6);
  EXPECT_EQ(label(frame->tile(first)->stageLabel), "Stopped");
}

TEST_F(StationTest, SerialNumbersAndRecords) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  for (int i = 0; i < 4; ++i) addPty();
  loadImage(256);
  sims[3]->muteAfter(kBeforeFirstByte + 20);
  frame->serialCheck->SetValue(true);
  frame->serialStart->SetValue("1000");
  frame->serialAddress->SetValue("0x0200");
  frame->serialSize->SetValue(4);
  frame->serialFormat->SetSelection(1);  // be
  const std::string records = work->file("records.sqlite");
  frame->recordsText->SetValue(records);
  frame->reportText->SetValue(work->file("report.csv"));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());

  std::set<std::string> shown;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result(first + i), "PASS");
    const std::string text = label(frame->tile(first + i)->serialLabel);
    shown.insert(text);
    const std::string value = text.substr(std::string("Serial number: ").size());
    const SerialBytes bytes = encodeSerial(std::stoull(value), 4, SerialFormat::Be);
    const auto flash = sims[i]->flash();
    EXPECT_EQ(std::vector<unsigned char>(flash.begin() + 0x200, flash.begin() + 0x204), bytes.bytes)
        << text;
  }
  EXPECT_EQ(result(first + 3), "FAIL");
  EXPECT_EQ(shown.size(), 3u);

  OpenedStore store = openRecordsStore(records);
  ASSERT_TRUE(store) << store.error;
  std::vector<BoardRecord> list;
  ASSERT_TRUE(store.store->listRecords(RecordFilter(), list));
  ASSERT_EQ(list.size(), 4u);
  std::set<std::int64_t> used;
  int returned = 0;
  for (const BoardRecord& r : list) {
    EXPECT_TRUE(r.hasSerial);
    EXPECT_EQ(r.command, "station");
    if (r.passed) {
      EXPECT_EQ(r.serialState, "used");
      used.insert(r.serialNumber);
    } else {
      EXPECT_EQ(r.serialState, "returned");
      EXPECT_EQ(r.exitCode, 4);
      ++returned;
    }
  }
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(used.size(), 3u);
  for (std::int64_t n : used) EXPECT_TRUE(n >= 1000 && n <= 1003) << n;
  EXPECT_THAT(label(frame->filesLabel), HasSubstr("Records: " + records));
  const std::string report = readFile(work->file("report.csv"));
  // As the gang's report of a run with numbers: CRC-32, sum and number of each board.
  EXPECT_THAT(report, StartsWith("slot,port,serial,chip,result,code,bytes,seconds,error,finished,"
                                 "crc32,sum,number\n"));
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 5);
  EXPECT_THAT(report, HasSubstr(",FAILED,4,"));
  std::map<std::string, std::size_t> simOf;
  for (std::size_t i = 0; i < 3; ++i)
    simOf[label(frame->tile(first + i)->serialLabel)
              .substr(std::string("Serial number: ").size())] = i;
  std::istringstream lines(report);
  std::string line;
  std::getline(lines, line);
  int checked = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    ASSERT_EQ(fields.size(), 13u) << line;
    if (fields[4] != "ok") continue;
    ASSERT_EQ(simOf.count(fields[12]), 1u) << line;
    // What the board holds: the image with its own number, 0x204 bytes.
    const auto flash = sims[simOf[fields[12]]]->flash();
    const std::vector<unsigned char> board(flash.begin(), flash.begin() + 0x204);
    const ImageChecksums sums = imageChecksums(board);
    EXPECT_EQ(fields[10], sums.crc32Text()) << line;
    EXPECT_EQ(fields[11], sums.byteSumText()) << line;
    ++checked;
  }
  EXPECT_EQ(checked, 3);

  // The series 'station' runs from 1000 in the records: another start is
  // refused once, at Start, before any board is touched.
  std::vector<std::size_t> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(sims[i]->commandCount());
  frame->serialStart->SetValue("5000");
  wxCommandEvent start(wxEVT_BUTTON, frame->startButton->GetId());
  start.SetEventObject(frame->startButton);
  frame->startButton->GetEventHandler()->ProcessEvent(start);
  ASSERT_TRUE(waitIdle());
  EXPECT_THAT(label(frame->statusText), HasSubstr("serial series 'station' runs from 1000 in "
                                                  "steps of 1 in the records, not from 5000"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sims[i]->commandCount(), before[i]) << i;
  list.clear();
  ASSERT_TRUE(store.store->listRecords(RecordFilter(), list));
  EXPECT_EQ(list.size(), 4u) << "no board recorded for the refused run";
}

TEST_F(StationTest, StopEndsEveryBoardWithWAndRAndNoPass) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  for (int i = 0; i < 8; ++i) addPty(true);
  loadImage(800);
  click(frame->startButton);
  for (auto& sim : sims) ASSERT_TRUE(sim->waitForCommands(kBeforeFirstByte + 25, 60000));
  pumpFor(300);
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE("tile " + std::to_string(i));
    EXPECT_EQ(result(first + i), "STOPPED");
    EXPECT_THAT(reason(first + i), HasSubstr("Stopped"));
    EXPECT_THAT(lastOf(*sims[i], 2), ElementsAre("w", "r"));
  }
  // A stop is no failure: it counts apart and leaves the yield alone.
  EXPECT_EQ(frame->counts().passed, 0);
  EXPECT_EQ(frame->counts().failed, 0);
  EXPECT_EQ(frame->counts().stopped, 8);
  EXPECT_THAT(label(frame->countersLabel),
              StartsWith("Total 8   Passed 0   Failed 0   Stopped 8   Yield -   "));
}

TEST_F(StationTest, ClosingMidRunEndsEveryBoardWithWAndR) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  for (int i = 0; i < 8; ++i) addPty(true);
  loadImage(800);
  click(frame->startButton);
  for (auto& sim : sims) ASSERT_TRUE(sim->waitForCommands(kBeforeFirstByte + 25, 60000));
  // Asked first: boards are running.
  wxTEST_DIALOG(close(), wxExpectModal<wxMessageDialog>(wxYES));
  for (auto& sim : sims) {
    EXPECT_THAT(lastOf(*sim, 2), ElementsAre("w", "r"));
    EXPECT_LT(sim->commandCount(), kBeforeFirstByte + 800u) << "the write ran on";
  }
}

// A signal (a logout, systemd stopping the session) closes the station as
// its close box does, without asking: no board is cut off mid-exchange.
TEST_F(StationTest, SigtermMidRunEndsEveryBoardWithWAndRAndClosesTheWindow) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  for (int i = 0; i < 4; ++i) addPty(true);
  loadImage(800);
  click(frame->startButton);
  for (auto& sim : sims) ASSERT_TRUE(sim->waitForCommands(kBeforeFirstByte + 25, 60000));
  wxWeakRef<StationFrame> closing(frame);
  frame = nullptr;
  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_TRUE(pumpUntil([&] { return !closing; }, 120000)) << "the window did not close";
  for (auto& sim : sims) {
    EXPECT_THAT(lastOf(*sim, 2), ElementsAre("w", "r"));
    EXPECT_LT(sim->commandCount(), kBeforeFirstByte + 800u) << "the write ran on";
  }
}

TEST_F(StationTest, AJobFileFixesTheJob) {
  const auto image = patternBytes(100);
  writeBytes(work->file("fw.bin"), image);
  const FileSha256 sum = fileSha256(work->file("fw.bin"));
  ASSERT_TRUE(sum.ok);
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  writeFile(work->file("job.toml"), "image = \"fw.bin\"\nimage_sha256 = \"" + sum.hex +
                                        "\"\nchip = \"89S52\"\nlock = 3\nrecords = \"r.sqlite\"\n"
                                        "ports = [\"" +
                                        sim.slavePath() + "\"]\n");
  build(work->file("job.toml"));
  ASSERT_EQ(frame->tileCount(), 1u);
  EXPECT_THAT(label(frame->jobLabel), HasSubstr("job.toml (locked)"));
  EXPECT_FALSE(frame->loadButton->IsEnabled());
  EXPECT_FALSE(frame->chipChoice->IsEnabled());
  EXPECT_EQ(frame->chipChoice->GetSelection(), 2);
  EXPECT_EQ(frame->lockChoice->GetStringSelection(), "Mode 3");
  EXPECT_EQ(utf8(frame->recordsText->GetValue()), work->file("r.sqlite"));
  EXPECT_THAT(label(frame->imageInfo), StartsWith("100 bytes, CRC-32 "));
  EXPECT_FALSE(frame->loadImage(work->file("fw.bin")));
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(0), "PASS");
  EXPECT_EQ(sim.programmedLockBits(), 3);
}

}  // namespace

namespace {

TEST_F(StationTest, ADroppedFileLoadsAndATileSwitchedOffMidRunStops) {
  build();
  for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
  const std::size_t first = frame->tileCount();
  writeBytes(work->file("drop.bin"), patternBytes(700));
  auto* drop = dynamic_cast<wxFileDropTarget*>(frame->GetDropTarget());
  ASSERT_NE(drop, nullptr);
  wxArrayString names;
  names.Add(wxString::FromUTF8(work->file("drop.bin")));
  EXPECT_TRUE(drop->OnDropFiles(10, 10, names));
  EXPECT_THAT(label(frame->imageInfo), StartsWith("700 bytes, CRC-32 "));
  EXPECT_EQ(utf8(frame->imageText->GetValue()), work->file("drop.bin"));

  zelmsim::AdapterSim& kept = addPty(true);
  zelmsim::AdapterSim& switched = addPty(true);
  ASSERT_TRUE(frame->addPort("sim:89S52"));
  click(frame->startButton);
  ASSERT_TRUE(switched.waitForCommands(kBeforeFirstByte + 25, 60000));
  wxCheckBox* off = frame->tile(first + 1)->onBox;
  off->SetValue(false);
  wxCommandEvent event(wxEVT_CHECKBOX, off->GetId());
  event.SetEventObject(off);
  off->GetEventHandler()->ProcessEvent(event);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first), "PASS");
  EXPECT_EQ(result(first + 1), "STOPPED");
  EXPECT_THAT(reason(first + 1), HasSubstr("Stopped"));
  EXPECT_THAT(lastOf(switched, 2), ElementsAre("w", "r"));
  EXPECT_EQ(result(first + 2), "PASS");
  EXPECT_EQ(kept.commandCount() > 0, true);

  // A second Start: the sim: tile keeps its adapter, the tile switched off stays out.
  const std::size_t before = switched.commandCount();
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first + 2), "PASS");
  EXPECT_EQ(switched.commandCount(), before);
  EXPECT_EQ(frame->counts().total, 5);
  EXPECT_EQ(frame->counts().passed, 4);
  EXPECT_EQ(frame->counts().stopped, 1);
}

}  // namespace
