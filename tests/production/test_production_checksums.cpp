// SPDX-License-Identifier: GPL-3.0-or-later
// Checksums against Python's zlib.crc32, hashlib.sha256 and sum() over the
// same bytes, and the fill of a HEX file's gaps.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "HexReader.h"
#include "ImageChecksums.h"
#include "ImageFill.h"
#include "TestFiles.h"

namespace {

// "CRC BYTESUM SHA256" of the file as Python computes it.
std::string pythonChecksums(const std::string& path) {
  const std::string command =
      "python3 -c \"import sys, zlib, hashlib; d = open(sys.argv[1], 'rb').read(); "
      "print('%08X %04X %s' % (zlib.crc32(d) & 0xFFFFFFFF, sum(d) & 0xFFFF, "
      "hashlib.sha256(d).hexdigest()))\" '" +
      path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[200] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string text = got ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool havePython() { return std::system("python3 -c 'import zlib, hashlib' 2>/dev/null") == 0; }

std::string ours(const std::vector<unsigned char>& bytes) {
  const ImageChecksums sums = imageChecksums(bytes);
  EXPECT_TRUE(sums.ok) << sums.error;
  return sums.crc32Text() + " " + sums.byteSumText() + " " + sums.sha256Text();
}

HexImage readHex(const std::string& text) {
  HexImage hex = parseIntelHex(text.data(), text.size());
  EXPECT_TRUE(hex.ok) << hex.error;
  return hex;
}

// Data at 0x0010 (4 bytes), 0x0020 (2 bytes) and 0x0100 (3 bytes): a gap before
// the first record, between records and a long one before the last.
const char* const kGappyHex =
    ":0400100001020304E2\n"
    ":02002000AA55DF\n"
    ":03010000C0FFEE4F\n"
    ":00000001FF\n";

}  // namespace

TEST(ProductionChecksums, EqualPythonOverBinariesAndFilledHexImages) {
  if (!havePython()) GTEST_SKIP() << "python3 with zlib and hashlib is not installed";
  ScopedWorkDir work;
  std::mt19937 random(12345);
  std::vector<std::pair<std::string, std::vector<unsigned char>>> images;
  for (std::size_t size : {0u, 1u, 3u, 255u, 4096u, 8192u, 65536u}) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    images.push_back({"random " + std::to_string(size), bytes});
  }
  images.push_back({"all FF, 8 KiB", std::vector<unsigned char>(8192, 0xFF)});
  const HexImage hex = readHex(kGappyHex);
  images.push_back({"HEX filled with FF", fillHexImage(hex).bytes});
  images.push_back({"HEX filled with 00", fillHexImage(hex, 0x00).bytes});
  images.push_back({"HEX filled with 5A", fillHexImage(hex, 0x5A).bytes});
  images.push_back({"example HEX filled", {}});
  const std::string example = readFile(std::string(ZELM_SOURCE_DIR) + "/examples/blink.hex");
  if (!example.empty())
    images.back().second = fillHexImage(readHex(example)).bytes;
  else
    images.pop_back();

  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    const std::string path = work.file("image.bin");
    writeBytes(path, bytes);
    EXPECT_EQ(ours(bytes), pythonChecksums(path));
    // The file's SHA-256 is that of its bytes.
    const FileSha256 file = fileSha256(path);
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.hex, imageChecksums(bytes).sha256Text());
  }
}

TEST(ProductionChecksums, ByteSumWrapsAndTextsAreFixedWidth) {
  // 0x101 bytes of FF: 0x101 * 0xFF = 0xFFFF; one more wraps to 0x00FE.
  std::vector<unsigned char> bytes(0x101, 0xFF);
  EXPECT_EQ(imageChecksums(bytes).byteSumText(), "FFFF");
  bytes.push_back(0xFF);
  EXPECT_EQ(imageChecksums(bytes).byteSumText(), "00FE");
  // The check value of CRC-32/IEEE.
  const std::string check = "123456789";
  const ImageChecksums sums =
      imageChecksums(reinterpret_cast<const unsigned char*>(check.data()), check.size());
  EXPECT_EQ(sums.crc32Text(), "CBF43926");
  EXPECT_EQ(sums.byteSumText(), "01DD");
  EXPECT_EQ(sums.text(),
            "CRC-32 CBF43926, sum 01DD, SHA-256 "
            "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");
  EXPECT_EQ(imageChecksums({}).crc32Text(), "00000000");
  EXPECT_EQ(imageChecksums({}).sha256Text(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ProductionChecksums, FileSha256OfAMissingFileSaysWhy) {
  ScopedWorkDir work;
  const FileSha256 sum = fileSha256(work.file("gone.hex"));
  EXPECT_FALSE(sum.ok);
  EXPECT_EQ(sum.error, "Could not read " + work.file("gone.hex") + ": No such file or directory");
  EXPECT_EQ(fileSha256(work.path()).error,
            "Could not read " + work.path() + ": it is a directory, not a regular file");
}

TEST(ProductionFill, GapsAndTheRoomBeforeTheFirstRecordTakeTheFill) {
  const HexImage hex = readHex(kGappyHex);
  // The window's image keeps its zero holes.
  ASSERT_EQ(hex.bytes.size(), 0x103u);
  EXPECT_EQ(hex.bytes[0x00], 0x00);
  EXPECT_EQ(hex.bytes[0x15], 0x00);

  for (unsigned fill : {0xFFu, 0x00u, 0xA5u}) {
    SCOPED_TRACE(fill);
    const FilledImage image = fillHexImage(hex, static_cast<unsigned char>(fill));
    ASSERT_EQ(image.bytes.size(), 0x103u);
    ASSERT_EQ(image.fromRecord.size(), 0x103u);
    EXPECT_EQ(image.recordBytes(), 9u);
    EXPECT_EQ(image.gapBytes(), 0x103u - 9u);
    for (std::size_t k = 0; k < image.bytes.size(); ++k) {
      const bool record = (k >= 0x10 && k < 0x14) || (k >= 0x20 && k < 0x22) || k >= 0x100;
      EXPECT_EQ(image.fromRecord[k], record) << "at " << k;
      if (!record) {
        EXPECT_EQ(image.bytes[k], fill) << "at " << k;
      }
    }
    EXPECT_EQ(image.bytes[0x10], 0x01);
    EXPECT_EQ(image.bytes[0x13], 0x04);
    EXPECT_EQ(image.bytes[0x21], 0x55);
    EXPECT_EQ(image.bytes[0x102], 0xEE);
  }
}

TEST(ProductionFill, RecordsThatOverlapOrJoinAndAnExtendedAddress) {
  // Two records that join, one that gives part of them again (the same
  // byte: other data would be refused), then data in the second 64 KiB
  // window (04 record).
  const HexImage hex = readHex(
      ":020000001122CB\n"
      ":02000200334485\n"
      ":0100010022DC\n"
      ":020000040001F9\n"
      ":01000000EE11\n"
      ":00000001FF\n");
  const FilledImage image = fillHexImage(hex);
  ASSERT_EQ(image.bytes.size(), 0x10001u);
  EXPECT_EQ(image.recordBytes(), 5u);
  EXPECT_EQ(image.bytes[1], 0x22);
  EXPECT_EQ(image.bytes[3], 0x44);
  EXPECT_EQ(image.bytes[4], 0xFF);
  EXPECT_FALSE(image.fromRecord[4]);
  EXPECT_TRUE(image.fromRecord[0x10000]);
  EXPECT_EQ(image.bytes[0x10000], 0xEE);
}

TEST(ProductionFill, VerifyComparesRecordBytesOnlyAndCountsTheGapsLeftOut) {
  const FilledImage image = fillHexImage(readHex(kGappyHex));
  // A chip whose gaps hold anything: still a match.
  std::vector<unsigned char> chip(8192, 0x00);
  for (std::size_t k = 0; k < image.bytes.size(); ++k)
    if (image.fromRecord[k]) chip[k] = image.bytes[k];
  ImageComparison same = compareRecordBytes(image, chip.data(), chip.size());
  EXPECT_TRUE(same.match) << same.error;
  EXPECT_EQ(same.compared, 9u);
  EXPECT_EQ(same.gapsLeftOut, 0x103u - 9u);
  EXPECT_EQ(same.summary(), "Verify OK: 9 bytes compared, 250 gap bytes left out");

  chip[0x21] = 0x54;
  const ImageComparison differ = compareRecordBytes(image, chip.data(), chip.size());
  EXPECT_FALSE(differ.match);
  EXPECT_EQ(differ.address, 0x21u);
  EXPECT_EQ(differ.error, "Verify error at 0x0021: the file holds 55, the chip 54");

  chip[0x21] = 0x55;
  const ImageComparison shortRead = compareRecordBytes(image, chip.data(), 0x30);
  EXPECT_FALSE(shortRead.match);
  EXPECT_EQ(shortRead.error, "Verify error: the chip gave 48 bytes, the image holds 259");

  // A binary image: every byte counts.
  const FilledImage whole = wholeImage({1, 2, 3});
  EXPECT_EQ(whole.gapBytes(), 0u);
  const unsigned char back[] = {1, 2, 4};
  EXPECT_FALSE(compareRecordBytes(whole, back, 3).match);
}
