// SPDX-License-Identifier: GPL-3.0-or-later
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HexReader.h"
#include "ImageName.h"
#include "RecordingView.h"
#include "TestFiles.h"
#include "TestHex.h"
#include "WithoutFileOverride.h"
#include "ZelmProgrammer.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes written from `offset` on, given as hex digits.
struct Run {
  unsigned long offset;
  const char* hex;
};

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A full 64 KiB code space in 16-byte records: some 180 KB of HEX.
const Bytes& fullImage() {
  static const Bytes bytes = [] {
    Bytes b(0x10000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + i / 256);
    return b;
  }();
  return bytes;
}
std::string fullImageHex() { return hexOf(fullImage()); }

std::string sourceFile(const std::string& relative) {
  return readFile(std::string(ZELM_SOURCE_DIR) + "/" + relative);
}
Bytes sourceBytes(const std::string& relative) {
  return readBytes(std::string(ZELM_SOURCE_DIR) + "/" + relative);
}

struct HexCase {
  const char* name;
  std::string text;
  // Well-formed: the image, the lowest offset written (where objcopy starts)
  // and the counters.
  Bytes image;
  unsigned long lowest;
  long programSize;
  long adressHigh;
  // Malformed: the line named and what the message says about it.
  long errorLine;
  const char* error;
  // Why binutils cannot read a file we take, if it cannot.
  const char* objcopyRefuses = nullptr;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

// `runs` start at the lowest offset written; every other byte is 0.
HexCase good(const char* name, std::string text, std::vector<Run> runs, unsigned long imageSize,
             long programSize, long adressHigh) {
  Bytes image(imageSize);
  for (const Run& run : runs) {
    const Bytes bytes = fromHex(run.hex);
    std::copy(bytes.begin(), bytes.end(), image.begin() + run.offset);
  }
  const unsigned long lowest = runs.empty() ? 0 : runs.front().offset;
  return {name, std::move(text), image, lowest, programSize, adressHigh, 0, nullptr};
}
HexCase objcopyRefuses(HexCase c, const char* why) {
  c.objcopyRefuses = why;
  return c;
}
HexCase bad(const char* name, std::string text, long line, const char* error) {
  return {name, std::move(text), {}, 0, 0, 0, line, error};
}

std::vector<HexCase> hexCases() {
  return {
      good("DataClosedByEof", ":050000000102030405EC\n:00000001FF\n", {{0, "0102030405"}}, 5, 5, 4),
      good("LastRecordIsDataAndKept", ":03000000010203F7\n:0100080033C4\n",
           {{0, "010203"}, {8, "33"}}, 9, 4, 8),
      good("CrLfLines", ":03000000010203F7\r\n:0100080033C4\r\n:00000001FF\r\n",
           {{0, "010203"}, {8, "33"}}, 9, 4, 8),
      good("CrOnlyLines", ":03000000010203F7\r:0100080033C4\r:00000001FF\r",
           {{0, "010203"}, {8, "33"}}, 9, 4, 8),
      good("NoLineEndAfterEof", ":03000000010203F7\n:00000001FF", {{0, "010203"}}, 3, 3, 2),
      good("GapReadsZero", ":020000001122CB\n:0100080033C4\n:00000001FF\n",
           {{0, "112200000000000033"}}, 9, 3, 8),
      // The same bytes given twice, whole or in part, are one image.
      good("SameBytesTwice", ":050000000102030405EC\n:020003000405F2\n:00000001FF\n",
           {{0, "0102030405"}}, 5, 7, 4),
      good("PartlyOverlappingSameBytes", ":050000000102030405EC\n:0300040005667717\n:00000001FF\n",
           {{0, "01020304056677"}}, 7, 8, 6),
      good("StartAboveZero", ":03001000C0FFEE40\n:00000001FF\n", {{0x10, "C0FFEE"}}, 0x13, 3, 0x12),
      // The segment base counts for the records after it only.
      good("ExtendedSegmentAddress",
           ":0100000011EE\n:020000020001FB\n:02000000AABB99\n:00000001FF\n",
           {{0, "11"}, {0x10, "AABB"}}, 0x12, 3, 0x11),
      good("ExtendedLinearAddress",
           ":0100000011EE\n:020000040001F9\n:010002007786\n:020000040000FA\n:0100010055A9\n"
           ":00000001FF\n",
           {{0, "1155"}, {0x10002, "77"}}, 0x10003, 3, 0x10002),
      good("StartAddressRecordsSkipped",
           ":0400000312345678E5\n:03000000010203F7\n:0400000500000100F6\n:00000001FF\n",
           {{0, "010203"}}, 3, 3, 2),
      // A record near the top of the 16-bit space runs on past 0xFFFF.
      good("OffsetNotWrappedAt64K", ":0100000011EE\n:04FFFE00DEADBEEFC7\n:00000001FF\n",
           {{0, "11"}, {0xFFFE, "DEADBEEF"}}, 0x10002, 5, 0x10001),
      good("LowerCaseDigits", ":03000000c0ffee50\n:02000300aabb96\n:00000001ff\n",
           {{0, "C0FFEEAABB"}}, 5, 5, 4),
      objcopyRefuses(good("TextBetweenRecordsSkipped",
                          "; blink, built 2024\n"
                          "\n"
                          ":03000000010203F7   \r\n"
                          "\r\n"
                          "  junk\t\n"
                          ":0100080033C4\n:00000001FF\n",
                          {{0, "010203"}, {8, "33"}}, 9, 4, 8),
                     "objcopy takes nothing but records and line ends"),
      good("NothingAfterEofRead",
           ":03000000010203F7\n:00000001FF\n:0100080033C4\n:0100000000FE\nnot a record\n:zz\n",
           {{0, "010203"}}, 3, 3, 2),
      good("EofOnly", ":00000001FF\n", {}, 0, 0, 0),
      good("EmptyDataRecord", ":0000000000\n:00000001FF\n", {}, 0, 0, 0),

      // SDCC's linker writes the records area by area, not by address.
      {"SdccBlink", sourceFile("examples/blink.hex"), sourceBytes("tests/data/hex/blink.bin"), 0,
       208, 0xCF, 0, nullptr},

      bad("BadChecksum", ":03000000010203F7\n:02000300AABB97\n:00000001FF\n", 2,
          "checksum mismatch (record says 97, computed 96)"),
      bad("BadChecksumAfterBlankCrLfLines", "\r\n\r\n:03000000010203F7\r\n:0100080033C5\r\n", 4,
          "checksum mismatch (record says C5, computed C4)"),
      // Line numbers count LF, CR LF and a lone CR alike.
      bad("BadChecksumAfterCrOnlyLines", ":03000000010203F7\r\r:0100080033C5\r", 3,
          "checksum mismatch (record says C5, computed C4)"),
      bad("BadChecksumAfterMixedLineEnds", "\n\r\n\r:03000000010203F7\n\r:0100080033C5\n", 6,
          "checksum mismatch (record says C5, computed C4)"),
      bad("NonHexCharacterColumnAfterCr", ":03000000010203F7\r:03000000010G03F7\r", 2,
          "'G' in column 13 is not a hex digit"),
      // A line of hex digits alone is a record that lost its ':', not text to skip.
      bad("NoColon", "0300000001020300F7\n00000001FF\n", 1,
          "hex digits without the ':' that starts a record"),
      bad("RecordLostItsColon", ":03000000010203F7\r\n0100080033C4\r\n:00000001FF\r\n", 2,
          "hex digits without the ':' that starts a record"),
      bad("RecordLostItsColonWithBlanks", ":03000000010203F7\n  01 00 08 00 33 C4\t\n", 2,
          "hex digits without the ':' that starts a record"),
      bad("RecordLostItsColonAtEndOfFile", ":03000000010203F7\r00000001FF", 2,
          "hex digits without the ':' that starts a record"),
      bad("EmptyFile", "", 1, "the file is empty"),
      bad("RecordCutShort", ":03000000010203F7\n:050000000102\n:00000001FF\n", 2,
          "record cut short (12 hex digits after ':', byte count calls for 20)"),
      bad("RecordCutShortAtEndOfFile", ":03000000010203", 1, "record cut short"),
      bad("RecordCutShortBeforeByteCount", ":0\n", 1, "record cut short (1 hex digits after ':'"),
      bad("NextColonCutsRecordShort", ":0500000001:00000001FF\n", 1, "record cut short"),
      bad("NonHexCharacter", ":03000000010G03F7\n", 1, "'G' in column 13 is not a hex digit"),
      bad("BlankInsideRecord", ":03000000 010203F7\n", 1, "' ' in column 10 is not a hex digit"),
      bad("ControlCharacterInsideRecord",
          ":0300\x07"
          "0000010203F7\n",
          1, "byte 0x07 in column 6 is not a hex digit"),
      bad("RecordLongerThanByteCount", ":03000000010203F7\n:020000000102030405EC\n", 2,
          "text after the record: 6 more hex digits (byte count 02 calls for 14 hex digits "
          "after ':')"),
      // "extra" starts with a hex digit: still text, not a longer record.
      bad("TextAfterRecord", ":03000000010203F7 extra\n:00000001FF\n", 1,
          "text after the record ('e' in column 19)"),
      bad("CommentAfterRecord", ":03000000010203F7\t; reset vector\r\n", 1,
          "text after the record (';' in column 19)"),
      bad("SecondRecordOnTheLine", ":0100000011EE:00000001FF\n", 1,
          "text after the record (':' in column 14)"),
      bad("TextAfterEofRecord", ":03000000010203F7\n:00000001FF end\n", 2,
          "text after the record ('e' in column 13)"),
      bad("UnknownRecordType", ":00000006FA\n", 1, "unknown record type 06"),
      bad("ExtendedAddressOfWrongLength", ":0100000400FB\n", 1,
          "extended linear address record holds 1 data bytes, not 2"),
      // Other data over an address an earlier record wrote: the later one
      // must not win unseen. Both lines and the first address that differs.
      bad("OverlapWithOtherData", ":050000000102030405EC\n:02000300AABB96\n:00000001FF\n", 2,
          "data at 0x0003 (AA) differ from line 1, which gave that address 04"),
      bad("OverlapDiffersInItsSecondByte",
          "; header\n:050000000102030405EC\n\n:0300030004AA1537\n:00000001FF\n", 4,
          "data at 0x0004 (AA) differ from line 2, which gave that address 05"),
      // Over an extended address the same flash address is the same byte.
      bad("OverlapThroughExtendedAddress",
          ":020000040001F9\n:0100100011DE\n:020000021000EC\n:0100100022CD\n", 4,
          "data at 0x10010 (22) differ from line 2, which gave that address 11"),
      bad("BeyondLargestImage", ":03000000010203F7\n:020000040010EA\n:0100000011EE\n", 3,
          "data at 0x100000 lies beyond the largest image"),
  };
}

bool haveObjcopy() { return std::system("command -v objcopy >/dev/null 2>&1") == 0; }

// objcopy's binary of a HEX text: it starts at the lowest address written.
bool objcopyImage(const std::string& text, Bytes& image, std::string& complaint) {
  ScopedWorkDir dir;
  writeFile(dir.file("in.hex"), text);
  const std::string command = "objcopy -I ihex -O binary '" + dir.file("in.hex") + "' '" +
                              dir.file("out.bin") + "' 2>'" + dir.file("err") + "'";
  const bool ran = std::system(command.c_str()) == 0;
  complaint = readFile(dir.file("err"));
  image = readBytes(dir.file("out.bin"));
  return ran;
}

class HexParse : public testing::TestWithParam<HexCase> {};

TEST_P(HexParse, ReadsImageOrNamesTheFault) {
  const HexCase& c = GetParam();
  const HexImage image = parseIntelHex(c.text.data(), c.text.size());
  if (c.error) {
    ASSERT_FALSE(image.ok);
    const std::string& error = image.error;
    EXPECT_THAT(error, StartsWith("line " + std::to_string(c.errorLine) + ": "));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_TRUE(image.bytes.empty());
    return;
  }
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.bytes, c.image);
  EXPECT_EQ(image.programSize, c.programSize);
  EXPECT_EQ(image.adressHigh, c.adressHigh);
}

INSTANTIATE_TEST_SUITE_P(HexFiles, HexParse, testing::ValuesIn(hexCases()),
                         [](const testing::TestParamInfo<HexCase>& info) {
                           return std::string(info.param.name);
                         });

// binutils reads the same well-formed files into the same bytes.
class HexObjcopy : public testing::TestWithParam<HexCase> {};

std::vector<HexCase> casesObjcopyReads() {
  std::vector<HexCase> cases;
  for (const HexCase& c : hexCases())
    if (!c.error && c.programSize > 0 && !c.objcopyRefuses) cases.push_back(c);
  return cases;
}

TEST_P(HexObjcopy, SameImage) {
  const HexCase& c = GetParam();
  if (!haveObjcopy()) GTEST_SKIP() << "objcopy not installed";
  Bytes theirs;
  std::string complaint;
  ASSERT_TRUE(objcopyImage(c.text, theirs, complaint)) << complaint;
  theirs.insert(theirs.begin(), c.lowest, 0);
  const HexImage ours = parseIntelHex(c.text.data(), c.text.size());
  EXPECT_EQ(ours.bytes, theirs);
}

INSTANTIATE_TEST_SUITE_P(HexFiles, HexObjcopy, testing::ValuesIn(casesObjcopyReads()),
                         [](const testing::TestParamInfo<HexCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(HexParseExample, SdccBlinkHasRecordsOutOfAddressOrder) {
  // The example is meant to exercise records in any order; make sure it does.
  const std::string text = sourceFile("examples/blink.hex");
  unsigned long highest = 0;
  int outOfOrder = 0;
  for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
    const Bytes fields = fromHex(text.substr(at + 1, 8));
    if (fields[3] != 0) continue;
    const unsigned long address = fields[1] << 8 | fields[2];
    if (address < highest) ++outOfOrder;
    highest = std::max(highest, address + fields[0]);
  }
  EXPECT_GT(outOfOrder, 0);
  std::printf("examples/blink.hex: %d data records start below an earlier one's end\n", outOfOrder);

  // The reset vector jumps to the start-up code; the two LED tables sit at
  // 0xBC, after the code, though their record comes before most of it.
  const Bytes image = parseIntelHex(text.data(), text.size()).bytes;
  ASSERT_EQ(image.size(), 0xD0u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), fromHex("020006"));
  EXPECT_EQ(Bytes(image.begin() + 0xBC, image.end()), fromHex("FEFDFBF7EFDFBF7FBFDFEFF7FBFD"
                                                              "00FF00FFFFFF"));
}

TEST(HexParseFullImage, ReadsAll64KiBWithFewProgressCalls) {
  const std::string text = fullImageHex();
  std::vector<size_t> reports;
  const HexImage image = parseIntelHex(text.data(), text.size(),
                                       [&](size_t consumed) { reports.push_back(consumed); });
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.bytes, fullImage());
  EXPECT_EQ(image.programSize, 0x10000);
  EXPECT_EQ(image.adressHigh, 0xFFFF);
  EXPECT_GE(reports.size(), 10u);
  EXPECT_LE(reports.size(), text.size() / 1024);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LE(reports.back(), text.size());

  if (!haveObjcopy()) GTEST_SKIP() << "objcopy not installed";
  Bytes theirs;
  std::string complaint;
  ASSERT_TRUE(objcopyImage(text, theirs, complaint)) << complaint;
  EXPECT_EQ(image.bytes, theirs);
}

struct NameCase {
  const char* path;  // UTF-8
  const char* image;
};

class HexImageName : public testing::TestWithParam<NameCase> {};

TEST_P(HexImageName, ReplacesTheExtensionOfTheFileName) {
  const NameCase& c = GetParam();
  EXPECT_EQ(std::string(imageNameFor(wxString::FromUTF8(c.path)).utf8_str()), c.image);
}

INSTANTIATE_TEST_SUITE_P(
    HexPaths, HexImageName,
    testing::Values(NameCase{"/home/u/blink.hex", "/home/u/blink.bin"},
                    NameCase{"tiny.ihx", "tiny.bin"}, NameCase{"tiny.ihex", "tiny.bin"},
                    NameCase{"tiny.HEX", "tiny.bin"}, NameCase{"/fw/tiny.h", "/fw/tiny.bin"},
                    NameCase{"a.b.hex", "a.b.bin"}, NameCase{"fw.bin", "fw.bin"},
                    // No extension: ".bin" appended, also when a folder has a dot.
                    NameCase{"tiny", "tiny.bin"}, NameCase{"/home/u.v/tiny", "/home/u.v/tiny.bin"},
                    NameCase{"./tiny", "./tiny.bin"}, NameCase{"../fw/tiny", "../fw/tiny.bin"},
                    // A hidden file's leading dot starts no extension.
                    NameCase{".hex", ".hex.bin"}, NameCase{"/fw/.hex", "/fw/.hex.bin"},
                    NameCase{"..hex", "..hex.bin"}, NameCase{"/fw/.tiny.ihx", "/fw/.tiny.bin"},
                    NameCase{"tiny.", "tiny.bin"},
                    // Characters, not UTF-8 bytes.
                    NameCase{"/tmp/bl\xc3\xa4nk.h\xc3\xabx", "/tmp/bl\xc3\xa4nk.bin"},
                    NameCase{"/tmp/\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f",
                             "/tmp/\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.bin"},
                    NameCase{"a", "a.bin"}, NameCase{"", ".bin"}));

// --- the load job's conversion, on real files ---

class HexConvert : public testing::Test {
 protected:
  ScopedWorkDir work;
  ZelmProgrammer engine;
  RecordingView view;

  std::string convert(const std::string& path) {
    return std::string(engine.readAndConvertFile(wxString::FromUTF8(path), &view).utf8_str());
  }
};

TEST_F(HexConvert, WritesImageBesideHexAndLogsEachStep) {
  mkdir(work.file("fw").c_str(), 0755);
  const std::string hex = work.file("fw/blink.hex");
  writeFile(hex, sourceFile("examples/blink.hex"));

  EXPECT_EQ(convert(hex), "OK");
  EXPECT_EQ(readBytes(work.file("fw/blink.bin")), sourceBytes("tests/data/hex/blink.bin"));
  EXPECT_THAT(directoryEntries(work.file("fw")),
              testing::UnorderedElementsAre("blink.hex", "blink.bin"));
  // The last entry holds a line break, so the log shows it as two lines.
  EXPECT_THAT(logMessages(), ElementsAre("********** readAndConvertFile ****************",
                                         "Hex file loaded to convert", "Hex File " + hex,
                                         "Bin File " + work.file("fw/blink.bin"),
                                         "File opened for write: " + work.file("fw/blink.bin"),
                                         "ProgramSize 208 ", "AdressHigh 207 "));
}

TEST_F(HexConvert, ReplacesALongerImageWhole) {
  writeBytes(work.file("blink.bin"), Bytes(4000, 0xAA));
  writeFile(work.file("blink.hex"), ":03000000010203F7\n:00000001FF\n");
  EXPECT_EQ(convert(work.file("blink.hex")), "OK");
  EXPECT_EQ(readBytes(work.file("blink.bin")), Bytes({1, 2, 3}));
}

TEST_F(HexConvert, EofOnlyGivesEmptyImage) {
  writeFile(work.file("none.hex"), ":00000001FF\r\n");
  EXPECT_EQ(convert(work.file("none.hex")), "OK");
  ASSERT_TRUE(fileExists(work.file("none.bin")));
  EXPECT_TRUE(readBytes(work.file("none.bin")).empty());
  EXPECT_THAT(logMessages(), testing::IsSupersetOf({"ProgramSize 0 ", "AdressHigh 0 "}));
}

// A file cut short at a line end reads like one without its end record: it is
// converted, and the log says what to suspect.
TEST_F(HexConvert, MissingEndRecordIsConvertedAndLogged) {
  writeFile(work.file("cut.hex"), ":03000000010203F7\n");
  EXPECT_EQ(convert(work.file("cut.hex")), "OK");
  EXPECT_EQ(readBytes(work.file("cut.bin")), Bytes({1, 2, 3}));
  EXPECT_THAT(logMessages(), testing::Contains("No end-of-file record in cut.hex: if the file was "
                                               "cut short, its end is missing from the image"));
}

TEST_F(HexConvert, ShortPathGetsBinAppended) {
  writeFile(work.file("ab"), ":0100000011EE\n:00000001FF\n");
  EXPECT_EQ(convert("ab"), "OK");
  EXPECT_EQ(readBytes(work.file("ab.bin")), Bytes({0x11}));
}

TEST_F(HexConvert, LongNonAsciiPath) {
  // Far past 100 bytes of UTF-8.
  const std::string dir = work.file(std::string(150, 'd') + "-\xc3\xa4\xc3\xb6");
  mkdir(dir.c_str(), 0755);
  writeFile(dir + "/bl\xc3\xa4nk.hex", sourceFile("examples/blink.hex"));
  EXPECT_EQ(convert(dir + "/bl\xc3\xa4nk.hex"), "OK");
  EXPECT_EQ(readBytes(dir + "/bl\xc3\xa4nk.bin").size(), 208u);
}

TEST_F(HexConvert, MissingHexFile) {
  const std::string hex = work.file("gone.hex");
  EXPECT_EQ(convert(hex), "File not found: " + hex);
  EXPECT_THAT(logMessages(), testing::Contains("File not found: " + hex));
  EXPECT_THAT(directoryEntries(work.path()), testing::UnorderedElementsAre("log.txt"));
  EXPECT_THAT(view.values(), testing::Each(0));
}

TEST_F(HexConvert, ImageLocationIsADirectory) {
  writeFile(work.file("blink.hex"), sourceFile("examples/blink.hex"));
  mkdir(work.file("blink.bin").c_str(), 0755);
  writeFile(work.file("blink.bin/keep"), "x");

  const std::string result = convert(work.file("blink.hex"));
  EXPECT_THAT(result, StartsWith("File could not be created " + work.file("blink.bin")));
  const std::vector<std::string> log = logMessages();
  EXPECT_THAT(log, testing::Contains("File could not be created "));
  EXPECT_THAT(log, testing::Not(testing::Contains(HasSubstr("File opened for write"))));
  EXPECT_TRUE(fileExists(work.file("blink.bin/keep")));
  EXPECT_THAT(directoryEntries(work.path()),
              testing::UnorderedElementsAre("blink.hex", "blink.bin", "log.txt"));
}

TEST_F(HexConvert, NeverReplacesItsOwnInput) {
  // A ".bin" name is its own image name.
  const std::string text = ":0100000011EE\n:00000001FF\n";
  writeFile(work.file("odd.bin"), text);
  EXPECT_EQ(convert(work.file("odd.bin")),
            "HEX file and image are the same file: " + work.file("odd.bin"));
  EXPECT_EQ(readFile(work.file("odd.bin")), text);
  // The same for a damaged file, whose failure would remove the image.
  writeFile(work.file("odd.bin"), ":0100000011EF\n");
  EXPECT_THAT(convert(work.file("odd.bin")), HasSubstr("same file"));
  EXPECT_TRUE(fileExists(work.file("odd.bin")));
}

TEST_F(HexConvert, FailedParseKeepsTheExistingImage) {
  const std::string hex = work.file("keep.hex");
  writeFile(hex, sourceFile("examples/blink.hex"));
  ASSERT_EQ(convert(hex), "OK");
  const Bytes before = readBytes(work.file("keep.bin"));

  // The same file with one checksum digit damaged on line 5.
  std::string text = sourceFile("examples/blink.hex");
  size_t line5 = 0;
  for (int i = 0; i < 4; ++i) line5 = text.find('\n', line5) + 1;
  const size_t checksum = text.find('\n', line5) - 1;
  text[checksum] = text[checksum] == '0' ? '1' : '0';
  writeFile(hex, text);

  const std::string result = convert(hex);
  EXPECT_THAT(result, StartsWith("HEX error in keep.hex line 5: checksum mismatch"));
  EXPECT_THAT(logMessages(), testing::Contains(result));
  EXPECT_EQ(readBytes(work.file("keep.bin")), before);
  EXPECT_THAT(directoryEntries(work.path()),
              testing::UnorderedElementsAre("keep.hex", "keep.bin", "log.txt"));
}

// Whatever stops a load, the user's own keep.bin beside it stays as it was.
struct FailedLoad {
  const char* name;
  // Makes keep.hex (or whatever stands in its place) in `dir`.
  void (*make)(const std::string& dir);
  const char* result;  // what the result says, after the path or name
};

void PrintTo(const FailedLoad& c, std::ostream* os) { *os << c.name; }

class HexConvertFails : public HexConvert, public testing::WithParamInterface<FailedLoad> {};

TEST_P(HexConvertFails, LeavesEveryFileAsItWas) {
  const FailedLoad& c = GetParam();
  const Bytes keep = {0x02, 0x00, 0x06, 0xDD};
  writeBytes(work.file("keep.bin"), keep);
  c.make(work.path());
  const std::vector<std::string> before = directoryEntries(work.path());

  // Unreadable for root too; the folder stays open for the log.
  const bool unreadable = c.name == std::string("Unreadable");
  if (unreadable) {
    ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  }
  std::string result;
  {
    std::unique_ptr<WithoutFileOverride> asUser;
    if (unreadable) asUser.reset(new WithoutFileOverride);
    result = convert(work.file("keep.hex"));
  }
  EXPECT_THAT(result, HasSubstr(c.result));
  EXPECT_NE(result, "OK");
  EXPECT_THAT(logMessages(), testing::Contains(result));
  EXPECT_EQ(readBytes(work.file("keep.bin")), keep);
  std::vector<std::string> after = directoryEntries(work.path());
  after.erase(std::remove(after.begin(), after.end(), "log.txt"), after.end());
  EXPECT_THAT(after, testing::UnorderedElementsAreArray(before));
  EXPECT_THAT(view.values(), testing::Each(0));
}

INSTANTIATE_TEST_SUITE_P(
    HexLoads, HexConvertFails,
    testing::Values(
        FailedLoad{"BadChecksum",
                   [](const std::string& d) {
                     writeFile(d + "/keep.hex", ":03000000010203F7\n:0100080033C5\n:00000001FF\n");
                   },
                   "HEX error in keep.hex line 2: checksum mismatch (record says C5, computed C4)"},
        FailedLoad{"CutShort",
                   [](const std::string& d) { writeFile(d + "/keep.hex", ":0300000001"); },
                   "HEX error in keep.hex line 1: record cut short"},
        FailedLoad{"LostColon",
                   [](const std::string& d) {
                     writeFile(d + "/keep.hex", ":03000000010203F7\r0100080033C4\r:00000001FF\r");
                   },
                   "HEX error in keep.hex line 2: hex digits without the ':'"},
        FailedLoad{"BinaryUnderAHexName",
                   [](const std::string& d) {
                     writeBytes(d + "/keep.hex", Bytes{0x02, 0x00, 0x06, 0x75, 0x81, 0x07});
                   },
                   "HEX error in keep.hex line 1: no record found"},
        FailedLoad{"Missing", [](const std::string&) {}, "File not found: "},
        FailedLoad{"Directory",
                   [](const std::string& d) { mkdir((d + "/keep.hex").c_str(), 0755); },
                   "keep.hex: it is a directory, not a regular file"},
        FailedLoad{"Fifo", [](const std::string& d) { mkfifo((d + "/keep.hex").c_str(), 0644); },
                   "keep.hex: it is a FIFO, not a regular file"},
        FailedLoad{"Device",
                   [](const std::string& d) { symlink("/dev/zero", (d + "/keep.hex").c_str()); },
                   "keep.hex: it is a character device, not a regular file"},
        FailedLoad{"Unreadable",
                   [](const std::string& d) {
                     writeFile(d + "/keep.hex", ":0100000011EE\n:00000001FF\n");
                     chmod((d + "/keep.hex").c_str(), 0);
                   },
                   "keep.hex: Permission denied"},
        FailedLoad{"TooLarge",
                   [](const std::string& d) {
                     // Sparse: the size alone refuses it, nothing is read.
                     writeFile(d + "/keep.hex", ":");
                     truncate((d + "/keep.hex").c_str(), (64 << 20) + 1);
                   },
                   "bytes, more than the 67108864 taken"}),
    [](const testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

TEST_F(HexConvert, FifoNamedHexDoesNotBlock) {
  const std::string fifo = work.file("x.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Should the load open the FIFO for reading after all, this writer lets it
  // go on (to an empty read) instead of hanging the test.
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    for (int i = 0; i < 200 && !done; ++i) usleep(50000);
    if (done) return;
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  const std::string result = convert(fifo);
  done = true;
  unblock.join();
  EXPECT_EQ(result, "Could not read " + fifo + ": it is a FIFO, not a regular file");
  EXPECT_FALSE(fileExists(work.file("x.bin")));
}

// Intel HEX by its content and its name, not by a lower-case ".hex".
struct HexName {
  const char* file;
  const char* image;
};

class HexConvertByContent : public HexConvert, public testing::WithParamInterface<HexName> {};

TEST_P(HexConvertByContent, ReplacesTheImageOfTheSameName) {
  const HexName& c = GetParam();
  // An older image beside it must not be what is programmed next.
  writeBytes(work.file(c.image), Bytes(300, 0xDD));
  writeFile(work.file(c.file), "\r\n  :03000000010203F7\r\n:00000001FF\r\n");
  EXPECT_EQ(convert(work.file(c.file)), "OK");
  EXPECT_EQ(readBytes(work.file(c.image)), Bytes({1, 2, 3}));
  EXPECT_THAT(directoryEntries(work.path()),
              testing::UnorderedElementsAre(c.file, c.image, "log.txt"));
}

INSTANTIATE_TEST_SUITE_P(HexLoads, HexConvertByContent,
                         testing::Values(HexName{"tiny.ihx", "tiny.bin"},
                                         HexName{"tiny.ihex", "tiny.bin"},
                                         HexName{"tiny.HEX", "tiny.bin"},
                                         HexName{"firmware", "firmware.bin"},
                                         HexName{"fw.txt", "fw.bin"}, HexName{".hex", ".hex.bin"}));

TEST_F(HexConvert, CommentInFrontOfAHexNameIsStillHex) {
  writeFile(work.file("fw.ihx"), "; made by hand\n:03000000010203F7\n:00000001FF\n");
  EXPECT_EQ(convert(work.file("fw.ihx")), "OK");
  EXPECT_EQ(readBytes(work.file("fw.bin")), Bytes({1, 2, 3}));
}

TEST_F(HexConvert, BinaryContentIsNotConverted) {
  // A binary image is used as it is: nothing to convert, nothing to write.
  writeBytes(work.file("fw.img"), Bytes{0x02, 0x00, 0x06});
  writeBytes(work.file("fw.bin"), Bytes{0xDD});
  EXPECT_EQ(convert(work.file("fw.img")),
            "Not an Intel HEX file: " + work.file("fw.img") + " (a binary image is used as it is)");
  EXPECT_EQ(readBytes(work.file("fw.bin")), Bytes{0xDD});
  EXPECT_THAT(directoryEntries(work.path()),
              testing::UnorderedElementsAre("fw.img", "fw.bin", "log.txt"));
}

TEST_F(HexConvert, ImageKeepsThePermissionsOfTheOneItReplaces) {
  writeBytes(work.file("fw.bin"), Bytes{0xDD});
  ASSERT_EQ(chmod(work.file("fw.bin").c_str(), 0600), 0);
  writeFile(work.file("fw.hex"), ":0100000011EE\n:00000001FF\n");
  EXPECT_EQ(convert(work.file("fw.hex")), "OK");
  struct stat st;
  ASSERT_EQ(stat(work.file("fw.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readBytes(work.file("fw.bin")), Bytes{0x11});
}

TEST_F(HexConvert, FullDiskKeepsTheOldImage) {
  writeFile(work.file("big.hex"), fullImageHex());
  writeBytes(work.file("big.bin"), Bytes(16, 0x55));
  // A file size limit stands in for a full disk: writes past it fail.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 8192;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string result = convert(work.file("big.hex"));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_THAT(result, StartsWith("Could not write " + work.file("big.bin") + ": "));
  EXPECT_THAT(logMessages(), testing::Contains(result));
  EXPECT_EQ(readBytes(work.file("big.bin")), Bytes(16, 0x55));
  EXPECT_THAT(directoryEntries(work.path()),
              testing::UnorderedElementsAre("big.hex", "big.bin", "log.txt"));
}

TEST_F(HexConvert, ProgressFewUpdatesEndingAtZero) {
  const std::string text = fullImageHex();
  ASSERT_GT(text.size(), 170000u);
  writeFile(work.file("big.hex"), text);
  EXPECT_EQ(convert(work.file("big.hex")), "OK");
  EXPECT_EQ(readBytes(work.file("big.bin")), fullImage());

  const std::vector<RecordingView::Call> calls = view.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, RecordingView::Call::Range);
  EXPECT_THAT(view.ranges(), ElementsAre(static_cast<int>(text.size() - 1)));
  std::vector<int> values = view.values();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 0);
  values.pop_back();
  EXPECT_GE(values.size(), 10u);
  EXPECT_LE(values.size(), 100u);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_LE(values.back(), static_cast<int>(text.size() - 1));
}

TEST_F(HexConvert, WithoutProgressView) {
  writeFile(work.file("a.hex"), ":0100000011EE\n:00000001FF\n");
  EXPECT_EQ(std::string(engine.readAndConvertFile(work.file("a.hex"), nullptr).utf8_str()), "OK");
  EXPECT_EQ(readBytes(work.file("a.bin")), Bytes({0x11}));
}

}  // namespace
