// SPDX-License-Identifier: GPL-3.0-or-later
// The station on a production line: a run with faults whose counters,
// records and report agree with each board; a swap in Auto; settings
// refused at Start; a job refused at open; operator mode and the
// supervisor's password; the lot's size and Retry failed; keys.
#include <gmock/gmock.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textdlg.h>

#include <chrono>
#include <thread>

#include "ImageChecksums.h"
#include "RecordsStore.h"
#include "StationOperator.h"
#include "StationTest.h"
#include "WindowTest.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Answers a password dialog with `value` (OK), and keeps its message.
class ExpectPassword : public wxExpectModalBase<wxPasswordEntryDialog> {
 public:
  ExpectPassword(std::string value, std::string* message = nullptr)
      : value(std::move(value)), message(message) {}

 protected:
  int OnInvoked(wxPasswordEntryDialog* dialog) const override {
    if (message) *message = utf8(dialog->GetTitle());
    dialog->SetValue(wxString::FromUTF8(value.c_str()));
    return wxID_OK;
  }

 private:
  std::string value;
  std::string* message;
};

// Keeps the message box's text.
class SeenMessage : public wxExpectModalBase<wxMessageDialog> {
 public:
  explicit SeenMessage(std::string* text) : text(text) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    *text = utf8(dialog->GetMessage());
    return wxID_OK;
  }

 private:
  std::string* text;
};

void pressKey(wxWindow* frame, int key, int modifiers = wxMOD_NONE) {
  wxKeyEvent event(wxEVT_CHAR_HOOK);
  event.m_keyCode = key;
  event.m_controlDown = (modifiers & wxMOD_CONTROL) != 0;
  event.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(event);
}

std::string sha256Of(const std::string& path) { return fileSha256(path).hex; }

class StationLine : public StationTest {
 protected:
  // Switches off the tiles of adapters found on this machine.
  std::size_t onlyOurs() {
    for (std::size_t i = 0; i < frame->tileCount(); ++i) frame->tile(i)->onBox->SetValue(false);
    return frame->tileCount();
  }
  std::string job(const std::vector<std::string>& ports, const std::string& extra = "") {
    const auto image = patternBytes(200);
    writeBytes(work->file("fw.bin"), image);
    std::string list;
    for (const std::string& p : ports) list += (list.empty() ? "\"" : ", \"") + p + "\"";
    writeFile(work->file("job.toml"),
              "image = \"fw.bin\"\nimage_sha256 = \"" + sha256Of(work->file("fw.bin")) +
                  "\"\nrecords = \"r.sqlite\"\nports = [" + list + "]\n" + extra);
    return work->file("job.toml");
  }
  std::vector<BoardRecord> records(const std::string& path) {
    OpenedStore store = openRecordsStore(path);
    EXPECT_TRUE(store) << store.error;
    std::vector<BoardRecord> list;
    if (store) store.store->listRecords(RecordFilter(), list);
    return list;
  }
};

TEST_F(StationLine, FaultsStopAndSwapAgreeInCountersRecordsAndReport) {
  build();
  const std::size_t first = onlyOurs();
  for (int i = 0; i < 4; ++i) addPty();
  loadImage(400);
  const std::string db = work->file("records.sqlite");
  const std::string csv = work->file("report.csv");
  frame->recordsText->SetValue(db);
  frame->reportText->SetValue(csv);
  // A muted adapter, a board pulled mid-write, two good boards.
  sims[1]->muteAfter(kBeforeFirstByte + 30);
  sims[2]->removeChipAfter(kBeforeFirstByte + 40);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first), "PASS");
  EXPECT_EQ(result(first + 1), "FAIL");
  EXPECT_EQ(result(first + 2), "FAIL");
  EXPECT_EQ(result(first + 3), "PASS");
  // A failed tile blinks until someone acknowledges it.
  EXPECT_TRUE(frame->tile(first + 1)->blinking());
  EXPECT_FALSE(frame->tile(first)->blinking());
  frame->tile(first + 1)->acknowledge();
  EXPECT_FALSE(frame->tile(first + 1)->blinking());

  // Then a run stopped mid-write: four boards stopped, none failed.
  for (auto& sim : sims) {
    sim->clearFaults();
    sim->placeNewChip();
    sim->setPaced(true);
  }
  sims[1]->stop();
  frame->tile(first + 1)->onBox->SetValue(false);
  click(frame->startButton);
  for (std::size_t i : {0u, 2u, 3u})
    ASSERT_TRUE(sims[i]->waitForCommands(sims[i]->commandCount() + kBeforeFirstByte + 20, 60000));
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(result(first + i), "STOPPED") << i;

  const StationCounts& c = frame->counts();
  EXPECT_EQ(c.total, 7);
  EXPECT_EQ(c.passed, 2);
  EXPECT_EQ(c.failed, 2);
  EXPECT_EQ(c.stopped, 3);
  EXPECT_THAT(label(frame->countersLabel),
              StartsWith("Total 7   Passed 2   Failed 2   Stopped 3   Yield 50.0 %   "));
  const std::vector<BoardRecord> list = records(db);
  ASSERT_EQ(list.size(), 7u);
  int passed = 0, stopped = 0, failed = 0;
  for (const BoardRecord& r : list) {
    if (r.passed)
      ++passed;
    else if (r.failure == "stopped")
      ++stopped;
    else
      ++failed;
  }
  EXPECT_EQ(passed, 2);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(stopped, 3);
  const std::string report = readFile(csv);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8) << report;
  auto lines = [&](const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = report.find(word); at != std::string::npos;
         at = report.find(word, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(lines(",ok,0,"), 2u) << report;
  EXPECT_EQ(lines(",stopped,130,"), 3u) << report;
  EXPECT_EQ(lines(",FAILED,"), 2u) << report;
}

TEST_F(StationLine, AutoSeesASwapOfFiftyMillisecondsAndThePassGoesWithTheBoard) {
  build();
  const std::size_t first = onlyOurs();
  zelmsim::AdapterSim& sim = addPty();
  const auto image = loadImage(300);
  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == 1; }, 60000));
  EXPECT_EQ(result(first), "PASS");
  ASSERT_TRUE(pumpUntil(
      [&] { return label(frame->tile(first)->stageLabel) == "Take the board away"; }, 10000));

  // Taken away: the green PASS goes out.
  sim.removeChip();
  ASSERT_TRUE(pumpUntil([&] { return result(first) == "-"; }, 10000));
  EXPECT_EQ(label(frame->tile(first)->stageLabel), "Waiting for a board");
  sim.placeNewChip();
  ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == 2; }, 60000));
  ASSERT_TRUE(pumpUntil(
      [&] { return label(frame->tile(first)->stageLabel) == "Take the board away"; }, 10000));

  // Swapped with the socket empty for 50 ms: the new board is programmed too.
  for (int swap = 0; swap < 3; ++swap) {
    pumpFor(200);
    sim.removeChip();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.placeNewChip();
    const long want = 3 + swap;
    ASSERT_TRUE(pumpUntil([&] { return frame->counts().total == want; }, 60000))
        << "swap " << swap << " was missed";
    ASSERT_TRUE(pumpUntil(
        [&] { return label(frame->tile(first)->stageLabel) == "Take the board away"; }, 10000));
    const auto flash = sim.flash();
    EXPECT_EQ(std::vector<unsigned char>(flash.begin(), flash.begin() + 300), image);
  }
  click(frame->stopButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(frame->counts().passed, 5);
  EXPECT_EQ(frame->counts().stopped, 0);
}

// Boards side by side never pass more than the lot: four tiles in Auto,
// a lot of 2, and one board that fails gives its place back.
TEST_F(StationLine, AutoPassesNoMoreBoardsThanTheLot) {
  build();
  onlyOurs();
  for (int i = 0; i < 4; ++i) addPty();
  loadImage(300);
  sims[0]->muteAfter(kBeforeFirstByte + 10);
  frame->lotText->SetValue("LOT-2027-04");
  frame->lotSizeText->SetValue("2");
  click(frame->autoButton);
  ASSERT_TRUE(pumpUntil(
      [&] { return label(frame->statusText).rfind("Lot complete", 0) == 0 && !frame->anyBusy(); },
      90000));
  EXPECT_EQ(frame->counts().passed, 2);
  EXPECT_THAT(label(frame->statusText), StartsWith("Lot complete: 2 passed; summary "));
  std::size_t passedRecords = 0;
  for (const BoardRecord& r : records(defaultRecordsPath())) passedRecords += r.passed ? 1 : 0;
  EXPECT_EQ(passedRecords, 2u);
}

TEST_F(StationLine, SettingsMistakesAreRefusedOnceAtStart) {
  build();
  onlyOurs();
  zelmsim::AdapterSim& sim = addPty();
  loadImage(100);
  // A report in a folder that is not there.
  frame->reportText->SetValue(work->file("no/such/folder/report.csv"));
  EXPECT_FALSE(frame->startBoards(false));
  EXPECT_THAT(label(frame->statusText), HasSubstr("The report file "));
  EXPECT_THAT(label(frame->statusText), HasSubstr("cannot be made"));
  frame->reportText->SetValue("");
  // The image changed on disk since it was loaded.
  writeBytes(work->file("fw.bin"), patternBytes(101));
  EXPECT_FALSE(frame->startBoards(false));
  EXPECT_THAT(label(frame->statusText), HasSubstr("changed on disk since it was loaded"));
  // A lot size that is no number.
  loadImage(100);
  frame->lotSizeText->SetValue("ten");
  EXPECT_FALSE(frame->startBoards(false));
  EXPECT_THAT(label(frame->statusText), HasSubstr("lot size"));
  EXPECT_EQ(sim.commandCount(), 0u) << "a board was touched";
  EXPECT_EQ(frame->counts().total, 0);
  frame->lotSizeText->SetValue("");

  // A serial series whose stored settings differ from the window's.
  frame->serialCheck->SetValue(true);
  frame->serialStart->SetValue("1000");
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(frame->counts().passed, 1);
  const std::size_t after = sim.commandCount();
  frame->serialStart->SetValue("5000");
  EXPECT_FALSE(frame->startBoards(false));
  EXPECT_THAT(label(frame->statusText), HasSubstr("serial series 'station' runs from 1000"));
  EXPECT_EQ(sim.commandCount(), after) << "a board was touched";
  EXPECT_EQ(frame->counts().total, 1);
}

TEST(StationCounters, YieldLeavesStopsOutAndTheRateSpansTheBoards) {
  using namespace std::chrono;
  StationCounts c;
  EXPECT_EQ(c.yieldText(), "-");
  EXPECT_EQ(c.rateText(), "-");
  const steady_clock::time_point t0 = steady_clock::now();
  // Three boards of 10 s side by side, a fourth from 20 s to 36 s: 3 boards
  // made in 36 s (the stopped one was not).
  c.add(StationCounts::Passed, t0, t0 + seconds(10));
  c.add(StationCounts::Failed, t0 + seconds(1), t0 + seconds(11));
  c.add(StationCounts::Stopped, t0 + seconds(2), t0 + seconds(5));
  c.add(StationCounts::Passed, t0 + seconds(20), t0 + seconds(36));
  EXPECT_EQ(c.total, 4);
  EXPECT_EQ(c.stopped, 1);
  EXPECT_EQ(c.yieldText(), "66.7 %");
  EXPECT_EQ(c.rateText(), "300");
}

TEST_F(StationLine, AJobWhoseImageChangedIsRefusedAndTheWindowStaysLocked) {
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  const std::string path = job({sim.slavePath()});
  const std::string before = sha256Of(work->file("fw.bin"));
  writeBytes(work->file("fw.bin"), patternBytes(201));
  const std::string after = sha256Of(work->file("fw.bin"));
  std::string shown;
  wxTEST_DIALOG(build(path), SeenMessage(&shown));
  EXPECT_THAT(shown, HasSubstr(path));
  EXPECT_THAT(shown, HasSubstr(before));
  EXPECT_THAT(shown, HasSubstr(after));
  EXPECT_EQ(frame->tileCount(), 0u);
  EXPECT_FALSE(frame->startButton->IsEnabled());
  EXPECT_FALSE(frame->autoButton->IsEnabled());
  EXPECT_FALSE(frame->loadImage(work->file("fw.bin")));
  EXPECT_THAT(label(frame->jobLabel), HasSubstr("(refused)"));
  EXPECT_EQ(sim.commandCount(), 0u);
  // The right job opens in its place, in the operator's window.
  EXPECT_TRUE(frame->openJobButton->IsEnabled());
  const std::string good = job({sim.slavePath()});
  ASSERT_TRUE(frame->openJob(good)) << label(frame->statusText);
  EXPECT_EQ(frame->tileCount(), 1u);
  EXPECT_TRUE(frame->startButton->IsEnabled());
  EXPECT_FALSE(frame->openJobButton->IsEnabled());
}

TEST_F(StationLine, OperatorModeLocksTheJobUntilTheSupervisorsPassword) {
  const std::string password = "correct horse 42";
  std::string error;
  ASSERT_TRUE(writeSupervisorHash(supervisorHash(password, 20000), error)) << error;
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  build(job({sim.slavePath()}));
  ASSERT_TRUE(frame->operatorMode());
  EXPECT_FALSE(frame->setupPanel->IsShown());
  EXPECT_FALSE(frame->portText->IsShown());
  EXPECT_FALSE(frame->openJobButton->IsEnabled());
  EXPECT_FALSE(frame->loadButton->IsEnabled());
  EXPECT_FALSE(frame->reportText->IsEnabled());
  EXPECT_TRUE(frame->startButton->IsEnabled());
  EXPECT_TRUE(frame->lotText->IsEnabled());
  // The job names its ports: no other joins.
  EXPECT_FALSE(frame->addPort("sim:89S52"));
  EXPECT_EQ(frame->tileCount(), 1u);
  // A scanner types into the lot's entry, not into the Port box.
  EXPECT_EQ(wxWindow::FindFocus(), frame->lotText);

  wxTEST_DIALOG(EXPECT_FALSE(frame->unlockSupervisor()), ExpectPassword("wrong horse 42"));
  EXPECT_TRUE(frame->operatorMode());
  EXPECT_EQ(label(frame->statusText), "Wrong supervisor password");
  wxTEST_DIALOG(EXPECT_TRUE(frame->unlockSupervisor()), ExpectPassword(password));
  EXPECT_FALSE(frame->operatorMode());
  EXPECT_TRUE(frame->setupPanel->IsShown());
  EXPECT_TRUE(frame->openJobButton->IsEnabled());
  // The job file's fields stay locked: the job fixes them.
  EXPECT_FALSE(frame->chipChoice->IsEnabled());

  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(0), "PASS");
  // The password is nowhere in the clear.
  for (const std::string& file :
       {work->file("job.toml"), stationConfigPath(), work->file("r.sqlite")}) {
    const std::string text = readFile(file);
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(password), std::string::npos) << file;
  }
  EXPECT_THAT(readFile(stationConfigPath()), HasSubstr("supervisor = \"pbkdf2-sha256$20000$"));
}

TEST_F(StationLine, WithNoPasswordSetTheFirstSupervisorSetsOne) {
  zelmsim::AdapterSim sim;
  ASSERT_TRUE(sim.start());
  build(job({sim.slavePath()}));
  ASSERT_TRUE(frame->operatorMode());
  std::string asked;
  wxTEST_DIALOG(EXPECT_TRUE(frame->unlockSupervisor()), ExpectPassword("a new secret", &asked));
  EXPECT_EQ(asked, "Set the supervisor password");
  std::string hash, error;
  ASSERT_TRUE(readSupervisorHash(hash, error)) << error;
  EXPECT_TRUE(supervisorPasswordMatches("a new secret", hash));
  EXPECT_FALSE(supervisorPasswordMatches("a new secreT", hash));
  EXPECT_EQ(readFile(stationConfigPath()).find("a new secret"), std::string::npos);
}

TEST_F(StationLine, LotSizeEndsTheRunAndRetryFailedRunsOnlyTheFailedTiles) {
  build();
  const std::size_t first = onlyOurs();
  for (int i = 0; i < 3; ++i) addPty();
  loadImage(200);
  frame->lotText->SetValue("LOT-2027-01");
  frame->workOrderText->SetValue("WO 77");
  frame->operatorText->SetValue("anna, line 2");
  frame->reportText->SetValue(work->file("lot.csv"));
  sims[1]->muteAfter(kBeforeFirstByte + 10);
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first + 1), "FAIL");
  ASSERT_TRUE(frame->retryButton->IsEnabled());
  sims[1]->clearFaults();
  // The muted adapter's port hung on no reply; it answers again.
  const std::size_t counts[] = {sims[0]->commandCount(), sims[2]->commandCount()};
  click(frame->retryButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first + 1), "PASS");
  EXPECT_EQ(sims[0]->commandCount(), counts[0]) << "a passed tile ran again";
  EXPECT_EQ(sims[2]->commandCount(), counts[1]) << "a passed tile ran again";
  EXPECT_FALSE(frame->retryButton->IsEnabled());
  // The operator's entries are in every board's record.
  const std::vector<BoardRecord> list = records(defaultRecordsPath());
  ASSERT_EQ(list.size(), 4u);
  for (const BoardRecord& r : list) {
    EXPECT_EQ(r.lot, "LOT-2027-01");
    EXPECT_EQ(r.workOrder, "WO 77");
    EXPECT_EQ(r.operatorName, "anna, line 2");
  }
  // And in the report's rows.
  const std::string report = readFile(work->file("lot.csv"));
  EXPECT_THAT(report, HasSubstr(",lot,work_order,operator\n"));
  EXPECT_THAT(report, HasSubstr(",LOT-2027-01,WO 77,\"anna, line 2\"\n"));

  // A lot of 5: the first Start passes 3, the second reaches 5 and ends the lot.
  frame->lotText->SetValue("LOT-2027-02");
  frame->lotSizeText->SetValue("5");
  for (auto& sim : sims) sim->placeNewChip();
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  for (auto& sim : sims) sim->placeNewChip();
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  // Three tiles, two places left: the lot passes 5, not 6.
  EXPECT_THAT(label(frame->statusText), StartsWith("Lot complete: 5 passed; summary "));
  // The lot's summary page, from the records of this lot alone.
  ASSERT_FALSE(frame->lastLotSummary().empty());
  const std::string page = readFile(frame->lastLotSummary());
  EXPECT_THAT(frame->lastLotSummary(), testing::EndsWith("/lot-LOT-2027-02.html"));
  EXPECT_THAT(page, HasSubstr("LOT-2027-02"));
  EXPECT_THAT(page, testing::Not(HasSubstr("LOT-2027-01")));
  EXPECT_FALSE(frame->startBoards(false));
  EXPECT_THAT(label(frame->statusText), HasSubstr("Lot complete"));
  // A new lot starts afresh.
  frame->lotText->SetValue("LOT-2027-03");
  for (auto& sim : sims) sim->placeNewChip();
  EXPECT_TRUE(frame->startBoards(false));
  ASSERT_TRUE(waitIdle());
}

TEST_F(StationLine, KeysStartStopAndTheOperatorView) {
  build();
  const std::size_t first = onlyOurs();
  for (int i = 0; i < 2; ++i) addPty(true);
  loadImage(600);
  frame->lotText->SetFocus();
  pressKey(frame, WXK_F5);
  ASSERT_TRUE(frame->anyBusy());
  // The lot's entry is disabled under the focus while boards run: the
  // focus moves on, so that Esc still reaches the window.
  pumpFor(400);
  EXPECT_FALSE(frame->lotText->IsEnabled());
  EXPECT_EQ(wxWindow::FindFocus(), frame->stopButton);
  ASSERT_TRUE(sims[0]->waitForCommands(kBeforeFirstByte + 20, 60000));
  pressKey(frame, WXK_ESCAPE);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first), "STOPPED");
  // Space starts too, but not while typing in an entry.
  frame->lotText->SetFocus();
  pressKey(frame, WXK_SPACE);
  EXPECT_FALSE(frame->anyBusy());
  frame->startButton->SetFocus();
  pressKey(frame, WXK_SPACE);
  EXPECT_TRUE(frame->anyBusy());
  // Closing while boards run asks first; No keeps the window and its boards.
  wxTEST_DIALOG(frame->Close(false), wxExpectModal<wxMessageDialog>(wxNO));
  pumpFor(100);
  EXPECT_TRUE(frame->anyBusy());
  frame->stopBoards();
  ASSERT_TRUE(waitIdle());

  // The program's icon.
  EXPECT_FALSE(frame->GetIcons().IsEmpty());
  pressKey(frame, WXK_F11);
  EXPECT_TRUE(frame->operatorView());
  pumpFor(300);
  EXPECT_FALSE(frame->jobPanel->IsShown());
  EXPECT_FALSE(frame->lotPanel->IsShown());
  EXPECT_TRUE(frame->countersLabel->IsShown());
  EXPECT_FALSE(frame->resetButton->IsShown());
  EXPECT_TRUE(frame->tileArea->IsShown());
  pressKey(frame, WXK_F11);
  EXPECT_FALSE(frame->operatorView());
  EXPECT_TRUE(frame->lotPanel->IsShown());
}

TEST_F(StationLine, ReasonsSpeakTheWindowsLanguage) {
  build();
  const std::size_t first = onlyOurs();
  addPty();
  loadImage(100);
  frame->chipChoice->SetSelection(1);  // AT89S51; the simulated chip is an AT89S52
  click(frame->startButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(result(first), "FAIL");
  EXPECT_THAT(reason(first), HasSubstr("Detected AT89S52, not the AT89S51 chosen in Chip"));
  EXPECT_THAT(reason(first), testing::Not(HasSubstr("--chip")));
}

}  // namespace
