// SPDX-License-Identifier: GPL-3.0-or-later
// The production run in this process on simulated adapters, with its
// records in a real SQLite file: the image read once, a number's life from
// taken to settled, and a gang of boards numbered on their own threads.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "ExitCode.h"
#include "GangRunner.h"
#include "GangTest.h"
#include "ImageChecksums.h"
#include "RunnerTest.h"
#include "SimulatedLink.h"
#include "TestFiles.h"
#include "TestImages.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Detection and lock bits (6): what a board hears before its image starts out.
constexpr std::size_t kDetection = 6;

class ProductionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    link = zelmsim::openSimulatedLink("sim:89S52", error);
    ASSERT_TRUE(link) << error;
    ASSERT_TRUE(parsePortName("sim:89S52", port, error)) << error;
  }
  // A write of `image` with serial numbers from 1000 at 0x0030, two bytes, records in db.
  ProductionSettings numbered() const {
    ProductionSettings settings;
    settings.command = Command::Write;
    settings.serial.enabled = true;
    settings.serial.start = 1000;
    settings.serial.address = 0x30;
    settings.serial.size = 2;
    settings.records = dir.file("records.sqlite");
    settings.commandText = "write";
    return settings;
  }
  BoardRequest request(const std::shared_ptr<const ProductionImage>& image) const {
    BoardRequest r;
    r.command = Command::Write;
    r.port = port;
    r.link = link;
    r.image = image->forBoards(Command::Write);
    r.logFile.clear();
    return r;
  }

  ScopedWorkDir dir;
  std::shared_ptr<zelmsim::SimulatedLink> link;
  PortSpec port;
};

// Records at 0x0000 (32 bytes) and 0x0040 (16): a gap the fill closes.
const Bytes kLow = pattern(32, 3), kHigh = pattern(16, 9);

Bytes filledImage(unsigned char fill) {
  Bytes image(0x50, fill);
  std::copy(kLow.begin(), kLow.end(), image.begin());
  std::copy(kHigh.begin(), kHigh.end(), image.begin() + 0x40);
  return image;
}

TEST_F(ProductionRunTest, TheImageIsReadOnceAndEachBoardGetsItsOwnNumber) {
  const std::string hex = dir.file("fw.hex");
  ASSERT_TRUE(writeFile(hex, hexOf({{0, kLow}, {0x40, kHigh}})));
  const ProductionImageLoad load = loadProductionImage(hex, ImageFormat::Auto, 0xFF);
  ASSERT_TRUE(load) << load.error;
  EXPECT_EQ(load.image->filled.bytes, filledImage(0xFF));
  EXPECT_EQ(load.image->filled.gapBytes(), 0x20u);
  // Rebuilt after the load: the run goes on with the image it read.
  ASSERT_TRUE(writeFile(hex, hexOf({{0, pattern(0x50, 77)}})));

  ProductionOpen opened;
  const auto run = ProductionRun::open(numbered(), load.image, opened);
  ASSERT_TRUE(run) << opened.error;
  for (int board = 0; board < 2; ++board) {
    SCOPED_TRACE("board " + std::to_string(board + 1));
    link->adapter().placeNewChip();
    const BoardResult result = runProductionBoard(*run, request(load.image));
    ASSERT_TRUE(result.ok()) << result.error;
    Bytes expected = filledImage(0xFF);
    const unsigned number = 1000u + static_cast<unsigned>(board);
    expected[0x30] = static_cast<unsigned char>(number & 0xFF);
    expected[0x31] = static_cast<unsigned char>(number >> 8);
    EXPECT_EQ(flashPrefix(link->adapter(), expected.size()), expected);
    EXPECT_EQ(result.crc32, imageChecksums(expected).crc32Text());
  }

  const std::vector<BoardRecord> records = recordsIn(dir.file("records.sqlite"));
  ASSERT_EQ(records.size(), 2u);
  const ImageChecksums file = imageChecksums(filledImage(0xFF));
  for (const BoardRecord& r : records) {
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.fileName, "fw.hex");
    EXPECT_EQ(r.fileSize, 0x50);
    EXPECT_EQ(r.imageCrc32, file.crc32);
    EXPECT_EQ(r.imageSha256, file.sha256Text());
    EXPECT_NE(r.boardCrc32, file.crc32) << "the board's image holds its number";
    EXPECT_EQ(r.serialState, "used");
    std::vector<std::string> steps;
    for (const BoardStep& s : r.steps) steps.push_back(s.name);
    EXPECT_THAT(steps, ElementsAre("erase", "write", "verify"));
  }
  EXPECT_EQ(records[0].serialValue, "1000");
  EXPECT_EQ(records[1].serialValue, "1001");
}

// The hook the number is marked at comes once per board, after detection
// and before the erase; a board that fails before it gives its number back.
TEST_F(ProductionRunTest, TheNumberIsMarkedRightBeforeTheImageGoesOut) {
  ASSERT_TRUE(writeBytes(dir.file("fw.bin"), pattern(0x20)));
  const ProductionImageLoad load = loadProductionImage(dir.file("fw.bin"), ImageFormat::Bin, 0xFF);
  ASSERT_TRUE(load) << load.error;
  ProductionOpen opened;
  const auto run = ProductionRun::open(numbered(), load.image, opened);
  ASSERT_TRUE(run) << opened.error;

  // Not the chip asked for: nothing written, the number given back.
  BoardRequest wrongChip = request(load.image);
  wrongChip.chip = "89S51";
  const BoardResult refused = runProductionBoard(*run, wrongChip);
  EXPECT_EQ(refused.code, kExitChip) << refused.error;

  // The next board gets the same number; the hook sees only detection.
  BoardRequest next = request(load.image);
  int code = 0;
  std::string error;
  ASSERT_TRUE(run->begin(next, "", code, error)) << error;
  EXPECT_EQ(next.serialText, "1000");
  EXPECT_TRUE(next.serialReused);
  ASSERT_TRUE(next.beforeImage);
  link->adapter().clearRecording();
  int calls = 0;
  std::vector<std::string> heardBefore;
  const auto mark = next.beforeImage;
  next.beforeImage = [&](std::string& why) {
    ++calls;
    heardBefore = link->adapter().commands();
    return mark(why);
  };
  KeepResult keep;
  const std::unique_ptr<BoardReporter> recorded = run->wrap(keep);
  runBoard(next, *recorded);
  ASSERT_TRUE(keep.shown.ok()) << keep.shown.error;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(heardBefore.size(), kDetection);
  for (const std::string& c : heardBefore) EXPECT_NE(c, "e") << "erased before the mark";

  const std::vector<BoardRecord> records = recordsIn(dir.file("records.sqlite"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].passed);
  EXPECT_EQ(records[0].failure, "chip");
  EXPECT_EQ(records[0].serialState, "returned");
  EXPECT_TRUE(records[1].passed);
  EXPECT_EQ(records[1].serialValue, "1000");
}

// A mark that fails leaves the chip untouched: no erase, no byte.
TEST_F(ProductionRunTest, AFailedMarkLeavesTheBoardUntouched) {
  const Bytes before = pattern(0x40, 11);
  link->adapter().setFlash(before);
  BoardRequest r;
  r.command = Command::Write;
  r.port = port;
  r.link = link;
  auto image = std::make_shared<ImageData>();
  image->bytes = pattern(0x40, 12);
  r.image = image;
  r.beforeImage = [](std::string& why) {
    why = "records database x: disk full";
    return false;
  };
  KeepResult keep;
  runBoard(r, keep);
  EXPECT_EQ(keep.shown.code, kExitFile);
  EXPECT_THAT(keep.shown.error, HasSubstr("disk full"));
  EXPECT_EQ(flashPrefix(link->adapter(), before.size()), before);
  for (const std::string& c : link->adapter().commands()) EXPECT_NE(c, "e");
}

TEST(ProductionNumbers, AFailedBoardsNumberGoesBackOnlyWhenNoneOfItCanBeOnTheBoard) {
  struct Case {
    const char* name;
    bool passed, imageStarted, writeEnded;
    unsigned long written;
    std::size_t address;
    NumberFate fate;
  };
  // The write tells its progress every 10 bytes.
  const std::vector<Case> cases = {
      {"Passed", true, true, true, 0x300, 0x200, NumberFate::UseUp},
      {"BeforeTheImage", false, false, false, 0, 0x200, NumberFate::GiveBack},
      {"WriteFailedWellBeforeIt", false, true, false, 0x40, 0x200, NumberFate::GiveBack},
      {"WriteFailedJustBeforeIt", false, true, false, 0x1F0, 0x1FA, NumberFate::GiveBack},
      {"WriteFailedWhereItMayHaveGone", false, true, false, 0x1F0, 0x1F9, NumberFate::Leave},
      {"WriteFailedPastIt", false, true, false, 0x210, 0x200, NumberFate::Leave},
      {"VerifyFailed", false, true, true, 0x300, 0x200, NumberFate::Leave},
      {"NumberFirst", false, true, false, 0, 0, NumberFate::Leave},
  };
  for (const Case& c : cases) {
    const bool onBoard =
        ProductionRun::numberMaySitOnBoard(c.imageStarted, c.writeEnded, c.written, c.address, 10);
    EXPECT_EQ(ProductionRun::fateOf(c.passed, onBoard), c.fate) << c.name;
  }
}

TEST(ProductionOpening, SettingsThatCannotWorkAreRefusedBeforeAnyBoard) {
  ScopedWorkDir dir;
  ASSERT_TRUE(writeBytes(dir.file("fw.bin"), Bytes(0x40, 0x12)));
  const ProductionImageLoad load = loadProductionImage(dir.file("fw.bin"));
  ASSERT_TRUE(load);
  struct Case {
    const char* name;
    std::size_t address;
    unsigned size;
    std::uint64_t start;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"OverTheImage", 0x10, 2, 1, kExitFile, "0x0010"},
      {"TooBigForItsSize", 0x100, 1, 256, kExitUsage, "does not fit"},
      {"NoSize", 0x100, 0, 1, kExitUsage, "1 to 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionSettings settings;
    settings.serial.enabled = true;
    settings.serial.address = c.address;
    settings.serial.size = c.size;
    settings.serial.start = c.start;
    settings.records = dir.file("records.sqlite");
    ProductionOpen opened;
    EXPECT_FALSE(ProductionRun::open(settings, load.image, opened));
    EXPECT_EQ(opened.code, c.code);
    EXPECT_THAT(opened.error, HasSubstr(c.says));
  }
}

// Four boards on their own threads share one run: each its own number,
// placed in its own image, each number used once.
TEST(ProductionThreads, AGangNumbersEveryBoardOnce) {
  SimGang gang;
  ASSERT_TRUE(writeBytes(gang.dir.file("fw.bin"), pattern(0x80)));
  const ProductionImageLoad load = loadProductionImage(gang.dir.file("fw.bin"));
  ASSERT_TRUE(load) << load.error;
  ProductionSettings settings;
  settings.serial.enabled = true;
  settings.serial.start = 7000;
  settings.serial.address = 0x100;
  settings.serial.size = 2;
  settings.records = gang.dir.file("records.sqlite");
  settings.commandText = "write";
  ProductionOpen opened;
  const auto run = ProductionRun::open(settings, load.image, opened);
  ASSERT_TRUE(run) << opened.error;

  GangSettings gs = gang.settings();
  gs.production = run;
  BoardRequest job = SimGang::writeJob(load.image->filled.bytes);
  const GangOutcome outcome = gang.run(job, gs);
  ASSERT_EQ(outcome.rows.size(), 4u);
  std::set<std::string> numbers;
  for (const BoardRow& row : outcome.rows) {
    EXPECT_TRUE(row.ok()) << row.error;
    numbers.insert(row.number);
    const Bytes flash = gang.adapter(row.slot).flash();
    const unsigned inFlash = flash[0x100] | (flash[0x101] << 8);
    EXPECT_EQ(std::to_string(inFlash), row.number) << "board " << row.slot;
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"7000", "7001", "7002", "7003"}));
  const std::vector<BoardRecord> records = recordsIn(gang.dir.file("records.sqlite"));
  ASSERT_EQ(records.size(), 4u);
  for (const BoardRecord& r : records) {
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.serialState, "used");
  }
}

}  // namespace
