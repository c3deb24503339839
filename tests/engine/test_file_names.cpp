// SPDX-License-Identifier: GPL-3.0-or-later
// File names as bytes, files that are one file under two names, logs that
// append in place, the atomic writer's temporary file, start-address records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ActivityLog.h"
#include "FileIo.h"
#include "HexReader.h"
#include "TestFiles.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Both fields are C strings, so no case can hold a zero byte.
struct Shown {
  const char* bytes;
  const char* shown;
};

// Valid UTF-8 passes unchanged, while a control character or an invalid byte becomes a backslash,
// an x and two lower-case hex digits. Invalid sequences are escaped byte by byte: C0 AF is an
// overlong slash, ED A0 80 a surrogate, and F4 90 80 80 lies just past U+10FFFF. C2 85 is well
// formed but encodes the control character U+0085, so both of its bytes are escaped too.
TEST(FileNames, ShownWithControlsAndInvalidBytesEscaped) {
  const std::vector<Shown> cases = {
      {"blink.ihx", "blink.ihx"},
      {"caf\xe9.ihx", "caf\\xe9.ihx"},
      {"s\xc3\xb8ren/bl\xc3\xa5.hex", "s\xc3\xb8ren/bl\xc3\xa5.hex"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"line\nbreak\t.hex", "line\\x0abreak\\x09.hex"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x85", "c1\\xc2\\x85"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
  };
  for (const Shown& c : cases) EXPECT_EQ(shownName(c.bytes), c.shown) << c.bytes;
}

// A path must survive the trip through wxString and back even when its bytes are not valid UTF-8;
// otherwise such a file could be named but not opened.
TEST(FileNames, EveryNameComesBackAsItsBytes) {
  std::vector<std::string> names = {
      "", "blink.ihx", "caf\xe9.ihx", "s\xc3\xb8ren", "\xff\xfe\x80", "mixed \xc3\xa5\xe9\xc3\xa5"};
  std::string every;
  // Starts at 1 because a zero byte ends a path and cannot be part of one.
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  names.push_back(every);
  for (const std::string& name : names) {
    const wxString path = pathFromBytes(name);
    EXPECT_EQ(pathBytes(path), name) << shownName(name);
  }
  EXPECT_EQ(shownPath(pathFromBytes("caf\xe9.ihx")), "caf\\xe9.ihx");
}

// The bare names below resolve in the scoped folder, which is the current directory as well.
TEST(FileNames, SameFileByInodeOrByResolvedName) {
  ScopedWorkDir dir;
  writeFile(dir.file("fw.ihx"), "x");
  // Same content as fw.ihx but an inode of its own, so a comparison by content would be caught.
  writeFile(dir.file("other.ihx"), "x");
  ASSERT_EQ(0, link(dir.file("fw.ihx").c_str(), dir.file("hard.ihx").c_str()));
  ASSERT_EQ(0, symlink("fw.ihx", dir.file("soft.ihx").c_str()));
  // The link points to a name that does not exist, so there is no inode to compare and the
  // resolved names must decide.
  ASSERT_EQ(0, symlink("new.bin", dir.file("dangling.bin").c_str()));
  EXPECT_TRUE(sameFile(dir.file("fw.ihx"), dir.file("hard.ihx")));
  EXPECT_TRUE(sameFile(dir.file("fw.ihx"), dir.file("soft.ihx")));
  EXPECT_TRUE(sameFile("fw.ihx", dir.file("fw.ihx")));
  EXPECT_FALSE(sameFile(dir.file("fw.ihx"), dir.file("other.ihx")));
  // Neither there yet: the same name once the folder and links are resolved.
  EXPECT_TRUE(sameFile("new.bin", "./new.bin"));
  EXPECT_TRUE(sameFile("new.bin", dir.file("dangling.bin")));
  EXPECT_FALSE(sameFile("new.bin", "new.log"));
  EXPECT_FALSE(sameFile("fw.ihx", "new.bin"));
  EXPECT_EQ(followLinks(dir.file("dangling.bin")), dir.file("new.bin"));
}

TEST(AppendedLog, KeepsWhatStoodBeforeAndAddsOneCrLfEntry) {
  ScopedWorkDir dir;
  // The last line has no line end and the first ends in a bare LF; both must stay byte for byte as
  // they were.
  const std::string before = "old line\nold line without end";
  writeFile(dir.file("run.log"), before);
  struct stat st {};
  ASSERT_EQ(0, stat(dir.file("run.log").c_str(), &st));
  ASSERT_EQ(0, openAppendedLog(dir.file("run.log")));
  // The LF inside the text and the end of the entry both come out as CR LF, which the first
  // HasSubstr below checks.
  writeLogEntryTo(dir.file("run.log"), "ProgramSize 3 \nAdressHigh 2 ", false);
  writeLogEntryTo(dir.file("run.log"), "cleared? no", true);
  const std::string after = readFile(dir.file("run.log"));
  ASSERT_THAT(after, StartsWith(before));
  const std::string added = after.substr(before.size());
  EXPECT_THAT(added, HasSubstr(" >>> ProgramSize 3 \r\nAdressHigh 2 \r\n"));
  EXPECT_THAT(added, HasSubstr(" >>> cleared? no\r\n"));
  struct stat now {};
  ASSERT_EQ(0, stat(dir.file("run.log").c_str(), &now));
  // The same inode shows that the log was extended in place and not replaced by a new file under
  // its name.
  EXPECT_EQ(now.st_ino, st.st_ino);

  // For something that is not a regular file the result is EINVAL, and the file type comes back
  // through the second argument.
  mode_t kind = 0;
  ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0700));
  EXPECT_EQ(EINVAL, openAppendedLog(dir.file("folder"), &kind));
  EXPECT_TRUE(S_ISDIR(kind));
  EXPECT_EQ(ENOENT, openAppendedLog(dir.file("no/such.log")));
}

TEST(AtomicFileNames, NothingInTheFolderUntilCommitAndOnlyTheTargetAfter) {
  ScopedWorkDir dir;
  AtomicFile file;
  ASSERT_EQ(0, file.open(dir.file("out.bin")));
  ASSERT_EQ(0, file.write("abc", 3));
  // ElementsAre without arguments matches an empty list, so not even a temporary name may be
  // visible before the commit.
  EXPECT_THAT(directoryEntries(dir.path()), ElementsAre());
  ASSERT_EQ(0, file.commit());
  EXPECT_THAT(directoryEntries(dir.path()), ElementsAre("out.bin"));
  EXPECT_EQ(readFile(dir.file("out.bin")), "abc");

  // The same object is opened again after its commit, this time over an existing file, which abort
  // must leave alone.
  ASSERT_EQ(0, file.open(dir.file("out.bin")));
  ASSERT_EQ(0, file.write("new", 3));
  file.abort();
  EXPECT_THAT(directoryEntries(dir.path()), ElementsAre("out.bin"));
  EXPECT_EQ(readFile(dir.file("out.bin")), "abc");
}

struct StartRecord {
  const char* text;
  const char* error;  // "" when the file reads
};

// In an Intel HEX record the first byte counts the data bytes, the fourth is the type (03 or 05
// here) and the last is the checksum. In the first case 04 and 05 add up to 09, and F7 brings the
// sum to 100 hex. The short records have correct checksums as well, so their length is the only
// reason to refuse them.
TEST(HexStartRecords, OnlyFourBytesAreAStartAddress) {
  const std::vector<StartRecord> cases = {
      {":0400000500000000F7\n:00000001FF\n", ""},
      {":0400000300000000F9\n:00000001FF\n", ""},
      {":03000000020030CB\n:030010057590558E\n:00000001FF\n",
       "line 2: start linear address record holds 3 data bytes, not 4"},
      {":020000030000FB\n:00000001FF\n",
       "line 1: start segment address record holds 2 data bytes, not 4"},
      {":00000005FB\n", "line 1: start linear address record holds 0 data bytes, not 4"},
  };
  for (const StartRecord& c : cases) {
    const HexImage image = parseIntelHex(c.text, std::string(c.text).size());
    // An empty expected error stands for a file that must be read.
    EXPECT_EQ(image.ok, std::string(c.error).empty()) << c.text;
    EXPECT_EQ(image.error, c.error) << c.text;
  }
}

}  // namespace
