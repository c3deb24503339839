// SPDX-License-Identifier: GPL-3.0-or-later
// Image files: what a Load takes as Intel HEX, which file Write and Verify
// use, images read into memory for the command line, and HEX written back.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HexReader.h"
#include "ImageFile.h"
#include "TestFiles.h"
#include "WithoutFileOverride.h"
#include "WxStrings.h"

using testing::HasSubstr;

namespace {

using Bytes = std::vector<unsigned char>;

// --- what is Intel HEX ---

struct SniffCase {
  const char* name;
  std::string content;
  bool hex;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class ImageSniff : public testing::TestWithParam<SniffCase> {};

TEST_P(ImageSniff, FirstCharacterThatIsNotWhiteSpaceIsAColon) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(looksLikeIntelHex(c.content.data(), c.content.size()), c.hex);
  // A file of that content under a name that says nothing.
  ScopedWorkDir work;
  writeFile(work.file("upload"), c.content);
  EXPECT_EQ(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("upload"))), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    ImageContents, ImageSniff,
    testing::Values(SniffCase{"Record", ":00000001FF\n", true},
                    SniffCase{"BlanksFirst", " \t\r\n\f\v:00000001FF", true},
                    SniffCase{"ByteOrderMark", "\xEF\xBB\xBF:00000001FF\r\n", true},
                    SniffCase{"BrokenRecordStillHex", ":zz\n", true},
                    SniffCase{"LoneColon", ":", true}, SniffCase{"Empty", "", false},
                    SniffCase{"BlanksOnly", " \r\n\t", false},
                    SniffCase{"CommentFirst", "; fw\n:00000001FF\n", false},
                    SniffCase{"LostColon", "00000001FF\n", false},
                    SniffCase{"Ljmp", std::string("\x02\x00\x06:", 4), false},
                    SniffCase{"NulFirst", std::string("\0:", 2), false},
                    SniffCase{"Utf16",
                              std::string(":\0"
                                          "0\0",
                                          4)
                                  .insert(0, "\xFF\xFE"),
                              false}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

TEST(ImageSniffFile, HexNameIsHexWhateverItHolds) {
  // So that a HEX file with a comment or a byte order mark in front, or saved
  // as UTF-16, fails as HEX with its line instead of being programmed as is.
  ScopedWorkDir work;
  for (const char* name : {"a.hex", "a.HEX", "a.ihx", "a.IHX", "a.ihex", "a.Ihex"}) {
    writeFile(work.file(name), "; not yet\n");
    EXPECT_TRUE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file(name)))) << name;
    EXPECT_TRUE(hasHexExtension(name)) << name;
  }
  for (const char* name : {"a.bin", "a.hex.bin", "hex", ".hex", "a.hexx", "a.ihx~"}) {
    writeFile(work.file(name), "; not yet\n");
    EXPECT_FALSE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file(name)))) << name;
  }
  // A folder named like HEX says nothing about the file in it.
  mkdir(work.file("fw.hex").c_str(), 0755);
  writeFile(work.file("fw.hex/image"), "\x02\x00\x06");
  EXPECT_FALSE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("fw.hex/image"))));
}

TEST(ImageSniffFile, WhatCannotBeReadIsNoHexAndNothingBlocks) {
  ScopedWorkDir work;
  ASSERT_EQ(mkfifo(work.file("x.hex").c_str(), 0644), 0);
  EXPECT_FALSE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("x.hex"))));
  mkdir(work.file("d.hex").c_str(), 0755);
  EXPECT_FALSE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("d.hex"))));
  EXPECT_FALSE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("gone.hex"))));
  // Only the start is read: a HEX text of 100 MB is still recognised.
  writeFile(work.file("huge"), ":");
  ASSERT_EQ(truncate(work.file("huge").c_str(), 100 << 20), 0);
  EXPECT_TRUE(fileLooksLikeIntelHex(wxString::FromUTF8(work.file("huge"))));
}

TEST(ImageForLoad, HexMeansTheImageBesideItBinaryTheFileItself) {
  struct {
    const char* loaded;
    bool isHex;
    const char* image;
  } cases[] = {
      {"/fw/tiny.ihx", true, "/fw/tiny.bin"},  {"/fw/tiny.HEX", true, "/fw/tiny.bin"},
      {"/fw/tiny", true, "/fw/tiny.bin"},      {"/fw/tiny.ihx", false, "/fw/tiny.ihx"},
      {"/fw/tiny.img", false, "/fw/tiny.img"}, {"/fw/tiny.bin", false, "/fw/tiny.bin"},
      {"/f.w/tiny", false, "/f.w/tiny"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8(imageFileForLoad(c.loaded, c.isHex)), c.image) << c.loaded << " " << c.isHex;
}

// --- loadImage ---

struct LoadCase {
  const char* name;
  const char* file;
  // Makes `file` in the directory; false to skip here.
  bool (*make)(const std::string& path);
  ImageFormat format;
  LoadedImage::Status status;
  Bytes bytes;        // Ok
  bool wasHex;        // Ok
  const char* error;  // otherwise: the text, "PATH" standing for the file's full path
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

bool writeText(const std::string& path, const std::string& text) {
  writeFile(path, text);
  return true;
}

const char* const kHex = ":03000000010203F7\r\n:0100080033C4\r\n:00000001FF\r\n";
const Bytes kHexImage = {1, 2, 3, 0, 0, 0, 0, 0, 0x33};

class ImageLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(ImageLoad, ReadsIntoMemoryAndWritesNothing) {
  const LoadCase& c = GetParam();
  ScopedWorkDir work;
  const std::string path = work.file(c.file);
  if (!c.make(path)) GTEST_SKIP() << "cannot be made here";
  const std::vector<std::string> before = directoryEntries(work.path());
  ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);

  LoadedImage image;
  {
    const WithoutFileOverride asUser;
    image = loadImage(wxString::FromUTF8(path), c.format);
  }
  EXPECT_EQ(image.status, c.status) << utf8(image.error);
  EXPECT_EQ(static_cast<bool>(image), c.status == LoadedImage::Ok);
  if (c.status == LoadedImage::Ok) {
    EXPECT_EQ(image.bytes, c.bytes);
    EXPECT_EQ(image.wasHex, c.wasHex);
    EXPECT_TRUE(image.error.empty());
  } else {
    std::string expected = c.error;
    const size_t at = expected.find("PATH");
    if (at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(utf8(image.error), expected);
    EXPECT_TRUE(image.bytes.empty());
  }
  EXPECT_EQ(directoryEntries(work.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    ImageFiles, ImageLoad,
    testing::Values(
        LoadCase{"HexByContent", "fw.img", [](const std::string& p) { return writeText(p, kHex); },
                 ImageFormat::Auto, LoadedImage::Ok, kHexImage, true, ""},
        LoadCase{"HexByName", "fw.ihx",
                 [](const std::string& p) { return writeText(p, std::string("; x\n") + kHex); },
                 ImageFormat::Auto, LoadedImage::Ok, kHexImage, true, ""},
        LoadCase{"Binary", "fw.bin",
                 [](const std::string& p) { return writeText(p, std::string("\x02\0\x06", 3)); },
                 ImageFormat::Auto, LoadedImage::Ok, Bytes{2, 0, 6}, false, ""},
        LoadCase{"EmptyBinary", "fw.bin", [](const std::string& p) { return writeText(p, ""); },
                 ImageFormat::Auto, LoadedImage::Ok, Bytes{}, false, ""},
        LoadCase{"BinaryOfTheWholeCodeSpace", "fw.bin",
                 [](const std::string& p) { return writeText(p, std::string(0x10000, '\x5A')); },
                 ImageFormat::Auto, LoadedImage::Ok, Bytes(0x10000, 0x5A), false, ""},
        // --format bin takes a HEX text byte for byte.
        LoadCase{"HexForcedBinary", "fw.hex",
                 [](const std::string& p) { return writeText(p, ":00000001FF\n"); },
                 ImageFormat::Bin, LoadedImage::Ok,
                 Bytes{':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F', '\n'}, false, ""},
        LoadCase{"HexForcedHex", "fw.bin", [](const std::string& p) { return writeText(p, kHex); },
                 ImageFormat::Hex, LoadedImage::Ok, kHexImage, true, ""},
        // --format hex makes a binary fail as HEX, with its line.
        LoadCase{"BinaryForcedHex",
                 "fw.bin",
                 [](const std::string& p) {
                   return writeText(p, std::string("\x02\x00\x06\n\n0123\n", 10));
                 },
                 ImageFormat::Hex,
                 LoadedImage::BadHex,
                 {},
                 true,
                 "HEX error in fw.bin line 3: hex digits without the ':' that starts a record"},
        LoadCase{
            "BadChecksum",
            "fw.ihx",
            [](const std::string& p) { return writeText(p, ":03000000010203F7\r:0100080033C5\r"); },
            ImageFormat::Auto,
            LoadedImage::BadHex,
            {},
            true,
            "HEX error in fw.ihx line 2: checksum mismatch (record says C5, computed C4)"},
        LoadCase{"Missing",
                 "gone.hex",
                 [](const std::string&) { return true; },
                 ImageFormat::Auto,
                 LoadedImage::NotFound,
                 {},
                 false,
                 "File not found: PATH"},
        LoadCase{"Fifo",
                 "x.hex",
                 [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; },
                 ImageFormat::Auto,
                 LoadedImage::NotRegular,
                 {},
                 false,
                 "Could not read PATH: it is a FIFO, not a regular file"},
        LoadCase{"Directory",
                 "d.bin",
                 [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
                 ImageFormat::Bin,
                 LoadedImage::NotRegular,
                 {},
                 false,
                 "Could not read PATH: it is a directory, not a regular file"},
        LoadCase{"Device",
                 "zero.bin",
                 [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; },
                 ImageFormat::Auto,
                 LoadedImage::NotRegular,
                 {},
                 false,
                 "Could not read PATH: it is a character device, not a regular file"},
        LoadCase{"Unreadable",
                 "fw.bin",
                 [](const std::string& p) { return writeText(p, "x") && chmod(p.c_str(), 0) == 0; },
                 ImageFormat::Auto,
                 LoadedImage::Unreadable,
                 {},
                 false,
                 "Could not read PATH: Permission denied"},
        LoadCase{"BinaryTooLarge",
                 "fw.bin",
                 [](const std::string& p) { return writeText(p, std::string(0x10001, '\0')); },
                 ImageFormat::Auto,
                 LoadedImage::TooLarge,
                 {},
                 false,
                 "Image too large: 65537 bytes in fw.bin, an 8051 holds at most 65536"},
        LoadCase{"BinaryTooLargeForcedBinary",
                 "fw.bin",
                 [](const std::string& p) { return writeText(p, std::string(0x10001, '\0')); },
                 ImageFormat::Bin,
                 LoadedImage::TooLarge,
                 {},
                 false,
                 "Image too large: 65537 bytes in fw.bin, an 8051 holds at most 65536"},
        LoadCase{"HexImageTooLarge",
                 "fw.hex",
                 [](const std::string& p) {
                   return writeText(p, ":020000040001F9\n:0100000011EE\n:00000001FF\n");
                 },
                 ImageFormat::Auto,
                 LoadedImage::TooLarge,
                 {},
                 true,
                 "Image too large: 65537 bytes in fw.hex, an 8051 holds at most 65536"},
        LoadCase{"HexTextTooLarge",
                 "fw.hex",
                 [](const std::string& p) {
                   return writeText(p, ":") && truncate(p.c_str(), (64 << 20) + 1) == 0;
                 },
                 ImageFormat::Hex,
                 LoadedImage::TooLarge,
                 {},
                 true,
                 "HEX file too large: 67108865 bytes in fw.hex, more than the 67108864 read"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// --- toIntelHex ---

bool haveObjcopy() { return std::system("command -v objcopy >/dev/null 2>&1") == 0; }

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + i / 251);
  return b;
}

class ImageToHex : public testing::TestWithParam<size_t> {};

TEST_P(ImageToHex, ReadsBackToTheSameBytesHereAndInObjcopy) {
  const Bytes image = pattern(GetParam());
  const std::string text = toIntelHex(image);
  ASSERT_TRUE(looksLikeIntelHex(text.data(), text.size()));
  EXPECT_THAT(text, testing::EndsWith(":00000001FF\r\n"));

  const HexImage ours = parseIntelHex(text.data(), text.size());
  ASSERT_TRUE(ours.ok) << ours.error;
  EXPECT_EQ(ours.bytes, image);
  EXPECT_EQ(ours.programSize, static_cast<long>(image.size()));

  // objcopy refuses a HEX file without data.
  if (image.empty()) return;
  if (!haveObjcopy()) GTEST_SKIP() << "objcopy not installed";
  ScopedWorkDir work;
  writeFile(work.file("in.hex"), text);
  const std::string command = "objcopy -I ihex -O binary in.hex out.bin 2>err";
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(work.file("err"));
  EXPECT_EQ(readBytes(work.file("out.bin")), image);
}

INSTANTIATE_TEST_SUITE_P(ImageSizes, ImageToHex,
                         testing::Values(0, 1, 15, 16, 17, 255, 256, 8191, 8192, 0xFFF0, 0xFFFF,
                                         0x10000,
                                         // Past 64 KiB: an 04 record carries the upper bits.
                                         0x10000 + 5, 0x20000 + 16));

TEST(ImageToHexRecords, ExtendedLinearAddressAtEach64KiB) {
  const std::string text = toIntelHex(pattern(0x20001));
  EXPECT_THAT(text, HasSubstr("\r\n:020000040001F9\r\n:10000000"));
  EXPECT_THAT(text, HasSubstr("\r\n:020000040002F8\r\n:01000000"));
  EXPECT_EQ(toIntelHex({}), ":00000001FF\r\n");
  EXPECT_EQ(toIntelHex({1, 2, 3}), ":03000000010203F7\r\n:00000001FF\r\n");
}

}  // namespace
