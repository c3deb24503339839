// SPDX-License-Identifier: GPL-3.0-or-later
// Serial numbers: the encodings as a table, placement into an image, lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HexReader.h"
#include "ImageFill.h"
#include "SerialNumber.h"
#include "TestFiles.h"

namespace {

// One table row: the arguments for encodeSerial and what must come back. A row with no bytes is a
// refusal, so no row can expect success with an empty result.
struct Encoding {
  std::uint64_t value;
  unsigned size;
  SerialFormat format;
  std::vector<unsigned char> bytes;  // empty: refused with `error`
  std::string error;
};

// Turns 34 12 into "34 12 ". Both sides of the comparison go through it, so the trailing blank
// does no harm and a mismatch prints as readable hex.
std::string hexText(const std::vector<unsigned char>& bytes) {
  std::string text;
  // Two hex digits, a blank and the closing zero fill the four chars exactly.
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    text += b;
  }
  return text;
}

}  // namespace

TEST(ProductionSerial, EncodingsTable) {
  using F = SerialFormat;
  // The limits come in pairs, the last value that fits and the first that does not: 99 and 100 for
  // one Bcd byte, which packs two digits, 9 and 10 for one Ascii byte, which holds a single digit.
  // Short values are padded with zeros in front: 42 in four Ascii bytes is 0042.
  const std::vector<Encoding> table = {
      {0x1234, 2, F::Le, {0x34, 0x12}, ""},
      {0x1234, 2, F::Be, {0x12, 0x34}, ""},
      {0x1234, 4, F::Le, {0x34, 0x12, 0x00, 0x00}, ""},
      {0x1234, 4, F::Be, {0x00, 0x00, 0x12, 0x34}, ""},
      {255, 1, F::Le, {0xFF}, ""},
      {0, 1, F::Be, {0x00}, ""},
      {UINT64_MAX, 8, F::Le, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {0x0102030405060708, 8, F::Be, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {0x0102030405060708, 8, F::Le, {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {1234, 2, F::Bcd, {0x12, 0x34}, ""},
      {1234, 3, F::Bcd, {0x00, 0x12, 0x34}, ""},
      {7, 1, F::Bcd, {0x07}, ""},
      {99, 1, F::Bcd, {0x99}, ""},
      {9999999999999999, 8, F::Bcd, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, ""},
      {42, 4, F::Ascii, {'0', '0', '4', '2'}, ""},
      {12345678, 8, F::Ascii, {'1', '2', '3', '4', '5', '6', '7', '8'}, ""},
      {9, 1, F::Ascii, {'9'}, ""},
      {256, 1, F::Le, {}, "serial number 256 does not fit 1 byte as le (at most 255)"},
      {65536, 2, F::Be, {}, "serial number 65536 does not fit 2 bytes as be (at most 65535)"},
      {16777216,
       3,
       F::Le,
       {},
       "serial number 16777216 does not fit 3 bytes as le (at most 16777215)"},
      {100, 1, F::Bcd, {}, "serial number 100 does not fit 1 byte as bcd (at most 99)"},
      {10000, 2, F::Bcd, {}, "serial number 10000 does not fit 2 bytes as bcd (at most 9999)"},
      {10000000000000000,
       8,
       F::Bcd,
       {},
       "serial number 10000000000000000 does not fit 8 bytes as bcd (at most 9999999999999999)"},
      {10, 1, F::Ascii, {}, "serial number 10 does not fit 1 byte as ascii (at most 9)"},
      {10000, 4, F::Ascii, {}, "serial number 10000 does not fit 4 bytes as ascii (at most 9999)"},
      {1, 0, F::Le, {}, "serial number size 0: must be 1 to 8 bytes"},
      {1, 9, F::Be, {}, "serial number size 9: must be 1 to 8 bytes"},
  };
  for (const Encoding& e : table) {
    SCOPED_TRACE(std::to_string(e.value) + " in " + std::to_string(e.size) + " as " +
                 serialFormatName(e.format));
    const SerialBytes got = encodeSerial(e.value, e.size, e.format);
    // A refusal must also leave the bytes empty, so a caller never gets half an encoding.
    if (e.bytes.empty()) {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, e.error);
      EXPECT_TRUE(got.bytes.empty());
    } else {
      EXPECT_TRUE(got.ok) << got.error;
      EXPECT_EQ(hexText(got.bytes), hexText(e.bytes));
    }
  }
}

TEST(ProductionSerial, FormatNamesAndValues) {
  // Starts at a value that neither successful parse expects, so Bcd and Ascii can only have come
  // from the parser.
  SerialFormat f = SerialFormat::Le;
  EXPECT_TRUE(parseSerialFormat("BCD", f));
  EXPECT_EQ(f, SerialFormat::Bcd);
  EXPECT_TRUE(parseSerialFormat("ascii", f));
  EXPECT_EQ(f, SerialFormat::Ascii);
  EXPECT_FALSE(parseSerialFormat("little", f));
  std::uint64_t v = 0;
  EXPECT_TRUE(parseSerialValue("0x1F", v));
  EXPECT_EQ(v, 31u);
  // The largest 64-bit value is taken; one more, in the list below, must be refused and not wrap
  // round to 0.
  EXPECT_TRUE(parseSerialValue("18446744073709551615", v));
  EXPECT_EQ(v, UINT64_MAX);
  // The whole text has to be a number: a blank in front, a letter behind or a prefix without
  // digits is refused, so callers must trim first.
  for (const char* bad : {"", "0x", "-1", "12a", "18446744073709551616", " 1", "1.5"})
    EXPECT_FALSE(parseSerialValue(bad, v)) << bad;
}

TEST(ProductionSerial, PlacedInGapsOrFFAndRefusedOverRecordBytes) {
  // Records at 0x0000..0x0003 (the last one FF) and at 0x0010..0x0011.
  const std::string hexText = ":0400000001FF0304F5\n:0200100055AAEF\n:00000001FF\n";
  // The first record carries 01 FF 03 04 from 0x0000 and the second 55 AA from 0x0010, which
  // leaves 0x0004 to 0x000F as a gap.
  const HexImage hex = parseIntelHex(hexText.data(), hexText.size());
  ASSERT_TRUE(hex.ok) << hex.error;
  // Each block below works on its own copy of this image, so no placement affects the next case.
  const FilledImage base = fillHexImage(hex);
  const std::vector<unsigned char> two = {0xAB, 0xCD};

  {  // a gap
    FilledImage image = base;
    const SerialPlacement put = placeSerial(image, 0x08, two, 8192, false);
    ASSERT_TRUE(put.ok) << put.error;
    EXPECT_EQ(image.bytes[0x08], 0xAB);
    EXPECT_EQ(image.bytes[0x09], 0xCD);
    // Verify then compares the serial bytes.
    EXPECT_TRUE(image.fromRecord[0x08]);
    // The last record byte is at 0x11, so the size stays 0x12: placing inside the image does not
    // grow it.
    EXPECT_EQ(image.bytes.size(), 0x12u);
  }
  {  // an FF record byte, then a gap
    FilledImage image = base;
    EXPECT_TRUE(placeSerial(image, 0x01, {0x77}, 8192, false).ok);
    EXPECT_EQ(image.bytes[0x01], 0x77);
  }
  {  // over a record byte that is not FF
    FilledImage image = base;
    // The first byte would land in the gap at 0x0F and only the second on the 55 at 0x10.
    const SerialPlacement put = placeSerial(image, 0x0F, two, 8192, false);
    EXPECT_FALSE(put.ok);
    EXPECT_EQ(put.error,
              "serial number at 0x000F would overwrite 55 at 0x0010 from the file (only gaps or FF "
              "may take it, unless overwrite is asked for)");
    // The refusal is all or nothing: not even the byte that fitted at 0x0F has been written.
    EXPECT_EQ(image.bytes, base.bytes);
    // ... unless overwrite
    EXPECT_TRUE(placeSerial(image, 0x0F, two, 8192, true).ok);
    EXPECT_EQ(image.bytes[0x10], 0xCD);
  }
  {  // past the image's end: extended with the fill
    // A fill of 0x00 shows that the extension takes the image's own fill, as placeSerial is given
    // none.
    FilledImage image = fillHexImage(hex, 0x00);
    // 0x1FFE plus 2 bytes ends at 0x2000, which is 8192: the last place that fits.
    ASSERT_TRUE(placeSerial(image, 0x1FFE, two, 8192, false).ok);
    ASSERT_EQ(image.bytes.size(), 0x2000u);
    EXPECT_EQ(image.bytes[0x0100], 0x00);
    EXPECT_FALSE(image.fromRecord[0x0100]);
    EXPECT_EQ(image.bytes[0x1FFF], 0xCD);
  }
  {  // beyond the chip's flash
    FilledImage image = base;
    const SerialPlacement put = placeSerial(image, 0x1FFF, two, 8192, false);
    EXPECT_FALSE(put.ok);
    EXPECT_EQ(put.error,
              "serial number at 0x1FFF, 2 bytes, does not lie in the chip's flash (0x0000 to "
              "0x1FFF)");
    // A start equal to the flash size is already outside, since the last address is 0x2FFF.
    EXPECT_FALSE(placeSerial(image, 0x3000, two, 0x3000, false).ok);
    EXPECT_EQ(image.bytes, base.bytes);
  }
}

TEST(ProductionSerial, ListFileOneValueALine) {
  ScopedWorkDir work;
  const std::string path = work.file("serials.txt");
  // Covers what a line may hold besides the number: blanks around it, a carriage return, a comment
  // behind it. 0x3EB is 1003.
  writeFile(path, "# first batch\n1001\n\n  1002  \r\n0x3EB # hex\n1004\n");
  SerialList list = readSerialList(path);
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.values, (std::vector<std::uint64_t>{1001, 1002, 1003, 1004}));

  struct Bad {
    const char* text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"1\n2\nx12\n", path + " line 3: 'x12' is not a number"},
      {"1\n-5\n", path + " line 2: '-5' is not a number"},
      {"7\n8\n# again\n7\n", path + " line 4: 7 repeats line 1"},
      {"# nothing\n\n", path + " holds no serial number"},
  };
  for (const Bad& b : bad) {
    writeFile(path, b.text);
    list = readSerialList(path);
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.error, b.error);
    // One bad line refuses the whole list, even when good numbers came before it.
    EXPECT_TRUE(list.values.empty());
  }
  list = readSerialList(work.file("missing.txt"));
  EXPECT_EQ(list.error,
            "Could not read " + work.file("missing.txt") + ": No such file or directory");
}
