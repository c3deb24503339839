// SPDX-License-Identifier: GPL-3.0-or-later
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/datetime.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "TestFiles.h"

namespace {

const std::regex kStampPattern("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");

bool hasStamp(const std::string& line) {
  return line.size() >= 24 && std::regex_match(line.substr(0, 19), kStampPattern) &&
         line.compare(19, 5, " >>> ") == 0;
}

// True when `line` is "dd-mm-yyyy hh:mm:ss >>> " followed by `message`.
testing::AssertionResult isEntry(const std::string& line, const std::string& message) {
  if (!hasStamp(line)) {
    return testing::AssertionFailure() << "no time stamp and \" >>> \" in \"" << line << "\"";
  }
  if (line.substr(24) != message) {
    return testing::AssertionFailure()
           << "message \"" << line.substr(24) << "\", expected \"" << message << "\"";
  }
  return testing::AssertionSuccess();
}

class ActivityLogFile : public testing::Test {
 protected:
  ScopedWorkDir work;
};

TEST_F(ActivityLogFile, FirstWriteCreatesTheFileWithOneEntry) {
  ASSERT_FALSE(fileExists(work.file("log.txt")));
  writeLogEntry("Program started", false);
  ASSERT_TRUE(fileExists(work.file("log.txt")));
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isEntry(lines[0], "Program started"));
}

TEST_F(ActivityLogFile, EntryIsStampSeparatorMessageAndCrLf) {
  const wxDateTime before = wxDateTime::Now().SetMillisecond(0);
  writeLogEntry("Port Changed to: ttyUSB0", false);
  const wxDateTime after = wxDateTime::Now();

  const std::string text = readFile("log.txt");
  ASSERT_EQ(text.size(), 19u + 5u + 24u + 2u) << text;
  EXPECT_EQ(text.substr(19), " >>> Port Changed to: ttyUSB0\r\n");

  // The stamp is the local time of the write.
  const std::string stamp = text.substr(0, 19);
  ASSERT_TRUE(std::regex_match(stamp, kStampPattern)) << stamp;
  wxDateTime written;
  ASSERT_TRUE(written.ParseFormat(stamp, "%d-%m-%Y %H:%M:%S")) << stamp;
  EXPECT_TRUE(written >= before && written <= after)
      << stamp << " is not between " << logTimeStamp(before) << " and " << logTimeStamp(after);
}

TEST(ActivityLogStamp, TwoDigitFieldsFourDigitYear24Hours) {
  struct {
    wxDateTime when;
    const char* stamp;
  } const cases[] = {
      {wxDateTime(5, wxDateTime::Mar, 2012, 14, 3, 7), "05-03-2012 14:03:07"},
      {wxDateTime(1, wxDateTime::Jan, 2000, 0, 0, 0), "01-01-2000 00:00:00"},
      {wxDateTime(31, wxDateTime::Dec, 1999, 23, 59, 59), "31-12-1999 23:59:59"},
      {wxDateTime(9, wxDateTime::Sep, 2031, 9, 9, 9, 999), "09-09-2031 09:09:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(logTimeStamp(c.when), c.stamp);
}

TEST_F(ActivityLogFile, AppendKeepsEarlierEntriesInOrder) {
  writeLogEntry("Program started", true);
  writeLogEntry("Opening port /dev/ttyUSB0", false);
  writeLogEntry("Chip Name: 89S52", false);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"Program started", "Opening port /dev/ttyUSB0",
                                                     "Chip Name: 89S52"}));
}

TEST_F(ActivityLogFile, ClearLeavesOnlyTheNewEntry) {
  for (int i = 0; i < 5; ++i) writeLogEntry("entry " + std::to_string(i), false);
  writeLogEntry("Program started", true);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isEntry(lines[0], "Program started"));
  EXPECT_EQ(readFile("log.txt").substr(19), " >>> Program started\r\n");
}

TEST_F(ActivityLogFile, ClearWithoutAFileCreatesIt) {
  writeLogEntry("Program started", true);
  EXPECT_EQ(logMessages(), std::vector<std::string>{"Program started"});
}

// Files written by hand or by another tool: every line leaves with CR LF.
TEST_F(ActivityLogFile, ForeignLineEndsComeBackAsCrLf) {
  struct {
    const char* name;
    const char* content;
  } const cases[] = {
      {"LF", "one\ntwo\n"},
      {"CR", "one\rtwo\r"},
      {"CR LF", "one\r\ntwo\r\n"},
      {"mixed", "one\ntwo\r"},
      {"mixed, last line open", "one\r\ntwo"},
  };
  for (const auto& c : cases) {
    writeFile("log.txt", c.content);
    writeLogEntry("next", false);
    const std::string text = readFile("log.txt");
    EXPECT_EQ(text.substr(0, 10), "one\r\ntwo\r\n") << c.name;
    EXPECT_TRUE(isEntry(text.substr(10, text.size() - 12), "next")) << c.name;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << c.name;
  }
}

TEST_F(ActivityLogFile, EmptyLinesOfTheOldFileSurvive) {
  writeFile("log.txt", "a\n\nb\r\n\r\n\rc\n");
  writeLogEntry("next", false);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
            (std::vector<std::string>{"a", "", "b", "", "", "c"}));
  EXPECT_TRUE(isEntry(lines.back(), "next"));
}

// The message goes in unchanged; a line break in it starts a line without a stamp.
TEST_F(ActivityLogFile, MessageBecomesItsLines) {
  struct {
    const char* message;
    std::vector<std::string> lines;
  } const cases[] = {
      {"Port Changed to: ttyUSB0", {"Port Changed to: ttyUSB0"}},
      {"first\nsecond", {"first", "second"}},
      {"first\r\nsecond", {"first", "second"}},
      {"first\rsecond", {"first", "second"}},
      {"crw-rw---- 1 root dialout 188, 0 ttyUSB0\ncrw-rw---- 1 root dialout 188, 1 ttyUSB1\nend",
       {"crw-rw---- 1 root dialout 188, 0 ttyUSB0", "crw-rw---- 1 root dialout 188, 1 ttyUSB1",
        "end"}},
      {"", {""}},
      {"  two  blanks  ", {"  two  blanks  "}},
      {"a >>> b\tc", {"a >>> b\tc"}},
  };
  for (const auto& c : cases) {
    writeLogEntry(c.message, true);
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), c.lines.size()) << "message \"" << c.message << "\"";
    EXPECT_TRUE(isEntry(lines[0], c.lines[0])) << "message \"" << c.message << "\"";
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], c.lines[i]) << "message \"" << c.message << "\" line " << i;
    }
  }
}

TEST_F(ActivityLogFile, Latin1CharacterIsOneByte) {
  writeLogEntry(wxString(L"FilePath /home/s\u00F8ren/bl\u00E5.hex"), true);
  const std::string text = readFile("log.txt");
  EXPECT_EQ(text.substr(24), "FilePath /home/s\xF8ren/bl\xE5.hex\r\n");
  EXPECT_EQ(text.find('\xC3'), std::string::npos) << "written as UTF-8";
}

TEST(ActivityLogLatin1, CharacterLatin1CannotHoldBecomesQuestionMark) {
  struct {
    const wchar_t* text;
    const char* bytes;
  } const cases[] = {
      {L"price \u20AC5", "price ?5"},
      {L"\u4E2D\u6587.hex", "??.hex"},
      {L"smile \U0001F600 end", "smile ? end"},
      {L"\u0100\u00FF\u0101", "?\xFF?"},
      {L"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLatin1(wxString(c.text)), c.bytes);
}

TEST_F(ActivityLogFile, CharacterLatin1CannotHoldIsWrittenAsQuestionMark) {
  writeLogEntry(wxString(L"Opening port /dev/\u20AC\u4E2D\u00F8"), true);
  EXPECT_EQ(readFile("log.txt").substr(24), "Opening port /dev/??\xF8\r\n");
}

TEST(ActivityLogLatin1, AllBytesRoundTrip) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const wxString text = fromLatin1(bytes);
  ASSERT_EQ(text.length(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(text[b].GetValue(), static_cast<unsigned>(b));
  EXPECT_EQ(toLatin1(text), bytes);
}

// Bytes above 0x7F in the old file are ISO-8859-1 text and must survive the rewrite as they were.
TEST_F(ActivityLogFile, OldHighBytesSurviveTheRewrite) {
  std::string old;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') old += static_cast<char>(b);
  }
  writeFile("log.txt", old + "\r\n");
  writeLogEntry("next", false);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], old);
  EXPECT_TRUE(isEntry(lines[1], "next"));
}

TEST_F(ActivityLogFile, WritesGoToTheCurrentWorkingDirectory) {
  writeLogEntry("first directory", true);
  {
    ScopedWorkDir other;
    writeLogEntry("second directory", false);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"second directory"});
  }
  writeLogEntry("back", false);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"first directory", "back"}));
}

TEST_F(ActivityLogFile, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 50;
  writeLogEntry("Program started", true);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        writeLogEntry(wxString::Format("writer %d entry %d", t, i), false);
      }
    });
  }
  for (std::thread& w : writers) w.join();

  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u + kThreads * kEntries);
  EXPECT_TRUE(isEntry(lines[0], "Program started"));

  std::map<std::string, int> seen;
  std::vector<int> nextOf(kThreads, 0);
  wxDateTime previous;
  for (size_t n = 1; n < lines.size(); ++n) {
    int t = -1, i = -1;
    ASSERT_TRUE(hasStamp(lines[n])) << lines[n];
    wxDateTime stamp;
    ASSERT_TRUE(stamp.ParseFormat(lines[n].substr(0, 19), "%d-%m-%Y %H:%M:%S")) << lines[n];
    EXPECT_FALSE(previous.IsValid() && stamp < previous) << "out of time order: " << lines[n];
    previous = stamp;
    ASSERT_EQ(std::sscanf(lines[n].c_str() + 24, "writer %d entry %d", &t, &i), 2) << lines[n];
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[n];
    ++seen[lines[n].substr(24)];
    // Each writer's own entries keep the order it wrote them in.
    EXPECT_EQ(i, nextOf[t]) << lines[n];
    nextOf[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string message = wxString::Format("writer %d entry %d", t, i).ToStdString();
      EXPECT_EQ(seen[message], 1) << message;
    }
  }
}

// No writer reports a failure: the entry is lost and the caller carries on.
TEST_F(ActivityLogFile, LogThatIsADirectoryIsLeftAloneAndTheCallerCarriesOn) {
  ASSERT_EQ(mkdir("log.txt", 0755), 0);
  writeLogEntry("lost", false);
  writeLogEntry("lost too", true);
  struct stat st;
  ASSERT_EQ(stat("log.txt", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(directoryEntries(work.path()), std::vector<std::string>{"log.txt"})
      << "a failed write leaves no file behind";

  ASSERT_EQ(rmdir("log.txt"), 0);
  writeLogEntry("Program started", false);
  EXPECT_EQ(logMessages(), std::vector<std::string>{"Program started"});
}

// Writes one entry in a child whose view of `dir` is a read-only mount: file
// modes never stop root, a read-only file system does. 0 when written to the
// child's satisfaction, kNoNamespace when no private mount namespace can be had.
constexpr int kNoNamespace = 77;
int writeEntryOnReadOnlyMount(const std::string& dir) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kNoNamespace);
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(kNoNamespace);
    // The working directory still names the writable directory under the mount.
    if (chdir(dir.c_str()) != 0) _exit(kNoNamespace);
    writeLogEntry("lost", false);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ActivityLogFile, ReadOnlyDirectoryKeepsTheOldLog) {
  writeLogEntry("Program started", true);
  const std::string before = readFile("log.txt");
  if (geteuid() == 0) {
    const int written = writeEntryOnReadOnlyMount(work.path());
    if (written == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(written, 0);
  } else {
    ASSERT_EQ(chmod(work.path().c_str(), 0555), 0);
    writeLogEntry("lost", false);
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
  }
  EXPECT_EQ(readFile("log.txt"), before);
  writeLogEntry("after", false);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"Program started", "after"}));
}

}  // namespace
