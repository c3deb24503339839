// SPDX-License-Identifier: GPL-3.0-or-later
// The file helpers (src/base) on real files: the regular-file reader (which must
// never block on a FIFO), the atomic writer, and the log's use of the reader.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "FileIo.h"
#include "TestFiles.h"
#include "WithoutFileOverride.h"

using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace {

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Should a reader open `fifo` after all, a writer that comes by after a while
// lets it go on (to an empty read) instead of hanging the test.
class FifoRescue {
 public:
  explicit FifoRescue(std::string fifo)
      : path(std::move(fifo)), thread([this] {
          for (int i = 0; i < 200 && !done; ++i) usleep(20000);
          if (done) return;
          const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  ~FifoRescue() {
    done = true;
    thread.join();
  }

 private:
  std::string path;
  std::atomic<bool> done{false};
  std::thread thread;
};

// --- readRegularFile ---

struct ReadCase {
  const char* name;
  // Makes "f" in `dir`; false to skip the case here.
  bool (*make)(const std::string& dir);
  int err;            // 0: read, and the content is "content"
  const char* error;  // what the text says after "Could not read DIR/f: "
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FileIoRead : public testing::TestWithParam<ReadCase> {
 protected:
  ScopedWorkDir work;
};

TEST_P(FileIoRead, ReadsRegularFilesAndRefusesTheRestBeforeOpening) {
  const ReadCase& c = GetParam();
  if (!c.make(work.path())) GTEST_SKIP() << "cannot be made here";
  const std::string path = work.file("f");
  FifoRescue rescue(path);
  ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);

  std::string bytes = "stale";
  wxString error;
  int err = -1;
  bool ok;
  {
    const WithoutFileOverride asUser;
    ok = readRegularFile(wxString::FromUTF8(path), bytes, 1000, error, &err);
  }
  EXPECT_EQ(err, c.err);
  if (c.err == 0) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, "content");
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(std::string(error.utf8_str()), "Could not read " + path + ": " + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    FileIoKinds, FileIoRead,
    testing::Values(
        ReadCase{"Regular",
                 [](const std::string& d) {
                   writeFile(d + "/f", "content");
                   return true;
                 },
                 0, ""},
        ReadCase{"LinkToRegular",
                 [](const std::string& d) {
                   writeFile(d + "/target", "content");
                   return symlink("target", (d + "/f").c_str()) == 0;
                 },
                 0, ""},
        ReadCase{"Missing", [](const std::string&) { return true; }, ENOENT,
                 "No such file or directory"},
        ReadCase{"InAMissingFolder",
                 [](const std::string& d) {
                   writeFile(d + "/plain", "x");
                   return symlink("plain/f", (d + "/f").c_str()) == 0;
                 },
                 ENOTDIR, "Not a directory"},
        ReadCase{"Directory",
                 [](const std::string& d) { return mkdir((d + "/f").c_str(), 0755) == 0; }, EINVAL,
                 "it is a directory, not a regular file"},
        ReadCase{"Fifo", [](const std::string& d) { return mkfifo((d + "/f").c_str(), 0644) == 0; },
                 EINVAL, "it is a FIFO, not a regular file"},
        ReadCase{"CharacterDevice",
                 [](const std::string& d) { return symlink("/dev/null", (d + "/f").c_str()) == 0; },
                 EINVAL, "it is a character device, not a regular file"},
        ReadCase{"Socket",
                 [](const std::string& d) {
                   const int s = socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un address{};
                   address.sun_family = AF_UNIX;
                   const std::string path = d + "/f";
                   if (s < 0 || path.size() >= sizeof address.sun_path) return false;
                   std::strcpy(address.sun_path, path.c_str());
                   const bool bound =
                       bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                   close(s);
                   return bound;
                 },
                 EINVAL, "it is a socket, not a regular file"},
        ReadCase{"Unreadable",
                 [](const std::string& d) {
                   writeFile(d + "/f", "content");
                   return chmod((d + "/f").c_str(), 0) == 0;
                 },
                 EACCES, "Permission denied"},
        // Refused from its size: a sparse file of 1 GiB is never read.
        ReadCase{"TooLarge",
                 [](const std::string& d) {
                   writeFile(d + "/f", "");
                   return truncate((d + "/f").c_str(), 1 << 30) == 0;
                 },
                 EFBIG, "1073741824 bytes, more than the 1000 taken"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(FileIoReadBytes, PrefixTakesTheStartOfALargerFile) {
  ScopedWorkDir work;
  std::string big(10000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  writeFile(work.file("big"), big);
  std::string bytes;
  FileReadInfo info;
  EXPECT_EQ(readRegularFileBytes(work.file("big"), bytes, 4096, &info, true), 0);
  EXPECT_EQ(bytes, big.substr(0, 4096));
  EXPECT_EQ(info.size, 10000u);
  // Exactly the limit is no error, one byte more is.
  EXPECT_EQ(readRegularFileBytes(work.file("big"), bytes, 10000), 0);
  EXPECT_EQ(bytes, big);
  EXPECT_EQ(readRegularFileBytes(work.file("big"), bytes, 9999, &info), EFBIG);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(info.size, 10000u);
  // A smaller file comes back whole, an empty one empty.
  EXPECT_EQ(readRegularFileBytes(work.file("big"), bytes, 1 << 20, nullptr, true), 0);
  EXPECT_EQ(bytes, big);
  writeFile(work.file("empty"), "");
  bytes = "stale";
  EXPECT_EQ(readRegularFileBytes(work.file("empty"), bytes, 100), 0);
  EXPECT_TRUE(bytes.empty());
}

TEST(FileIoReadBytes, FileThatGrowsPastTheLimitWhileReadIsRefused) {
  // /proc files report size 0 and hold more: the read, not the size, finds the end.
  std::string bytes;
  EXPECT_EQ(readRegularFileBytes("/proc/self/maps", bytes, 1 << 20), 0);
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(readRegularFileBytes("/proc/self/maps", bytes, 10), EFBIG);
  EXPECT_TRUE(bytes.empty());
}

TEST(FileIoWritable, OnlyARegularFileOrNothingAtAll) {
  ScopedWorkDir work;
  wxString error;
  EXPECT_TRUE(writableAsRegularFile(work.file("new"), error));
  writeFile(work.file("plain"), "x");
  EXPECT_TRUE(writableAsRegularFile(work.file("plain"), error));
  ASSERT_EQ(mkfifo(work.file("fifo").c_str(), 0644), 0);
  EXPECT_FALSE(writableAsRegularFile(work.file("fifo"), error));
  EXPECT_EQ(std::string(error.utf8_str()), work.file("fifo") + " is a FIFO, not a regular file");
  EXPECT_FALSE(writableAsRegularFile(work.path(), error));
  EXPECT_EQ(std::string(error.utf8_str()), work.path() + " is a directory, not a regular file");
}

// --- AtomicFileWriter ---

class FileIoAtomic : public testing::Test {
 protected:
  ScopedWorkDir work;
  wxString error;
  wxString target() const { return wxString::FromUTF8(work.file("out.bin")); }
};

TEST_F(FileIoAtomic, NewFileAppearsWholeAtCommit) {
  AtomicFileWriter writer;
  ASSERT_TRUE(writer.open(target(), error)) << error;
  EXPECT_TRUE(writer.isOpen());
  ASSERT_TRUE(writer.write("abc", 3, error));
  ASSERT_TRUE(writer.write("def", 3, error));
  EXPECT_FALSE(fileExists(work.file("out.bin")));
  ASSERT_TRUE(writer.commit(error)) << error;
  EXPECT_FALSE(writer.isOpen());
  EXPECT_EQ(readFile(work.file("out.bin")), "abcdef");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin"));
}

TEST_F(FileIoAtomic, OldFileStaysUntilTheNewOneIsInPlace) {
  writeFile(work.file("out.bin"), "old content");
  const ino_t oldInode = inodeOf(work.file("out.bin"));
  // A second name for the old file shows that its content is never touched.
  ASSERT_EQ(link(work.file("out.bin").c_str(), work.file("witness").c_str()), 0);

  AtomicFileWriter writer;
  ASSERT_TRUE(writer.open(target(), error)) << error;
  ASSERT_TRUE(writer.write("new", 3, error));
  EXPECT_EQ(readFile(work.file("out.bin")), "old content");
  EXPECT_EQ(inodeOf(work.file("out.bin")), oldInode);
  ASSERT_TRUE(writer.commit(error)) << error;

  EXPECT_EQ(readFile(work.file("out.bin")), "new");
  EXPECT_NE(inodeOf(work.file("out.bin")), oldInode);
  EXPECT_EQ(readFile(work.file("witness")), "old content");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin", "witness"));
}

TEST_F(FileIoAtomic, AbortOrDestructionLeavesTheOldFile) {
  writeFile(work.file("out.bin"), "old");
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(target(), error));
    ASSERT_TRUE(writer.write("new", 3, error));
    writer.abort();
    EXPECT_FALSE(writer.isOpen());
  }
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(target(), error));
    ASSERT_TRUE(writer.write("new", 3, error));
  }
  EXPECT_EQ(readFile(work.file("out.bin")), "old");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin"));
}

TEST_F(FileIoAtomic, KeepsThePermissionsOfTheFileItReplaces) {
  writeFile(work.file("out.bin"), "old");
  ASSERT_EQ(chmod(work.file("out.bin").c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomically(target(), "new", 3, error)) << error;
  struct stat st;
  ASSERT_EQ(stat(work.file("out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileIoAtomic, LinkStaysALinkToTheNewContent) {
  mkdir(work.file("images").c_str(), 0755);
  writeFile(work.file("images/real.bin"), "old");
  ASSERT_EQ(symlink("images/real.bin", work.file("out.bin").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(target(), "new", 3, error)) << error;
  struct stat st;
  ASSERT_EQ(lstat(work.file("out.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(work.file("images/real.bin")), "new");
  EXPECT_THAT(directoryEntries(work.file("images")), UnorderedElementsAre("real.bin"));
}

TEST_F(FileIoAtomic, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkdir(work.file("out.bin").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(work.file("fifo.bin").c_str(), 0644), 0);
  AtomicFileWriter writer;
  EXPECT_FALSE(writer.open(target(), error));
  EXPECT_EQ(std::string(error.utf8_str()), "File could not be created " + work.file("out.bin") +
                                               ": it is a directory, not a regular file");
  EXPECT_FALSE(writer.open(wxString::FromUTF8(work.file("fifo.bin")), error));
  EXPECT_EQ(std::string(error.utf8_str()), "File could not be created " + work.file("fifo.bin") +
                                               ": it is a FIFO, not a regular file");
  EXPECT_FALSE(writer.open(wxString::FromUTF8(work.file("none/out.bin")), error));
  EXPECT_EQ(
      std::string(error.utf8_str()),
      "File could not be created " + work.file("none/out.bin") + ": No such file or directory");
  EXPECT_FALSE(writer.isOpen());
  EXPECT_FALSE(writer.commit(error));
  EXPECT_EQ(std::string(error.utf8_str()),
            "Could not write " + work.file("none/out.bin") + ": not open");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin", "fifo.bin"));
}

TEST_F(FileIoAtomic, FullDiskKeepsTheOldFile) {
  writeFile(work.file("out.bin"), "old");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(10000, 'n');
  const bool written = writeFileAtomically(target(), big.data(), big.size(), error);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(std::string(error.utf8_str()),
            "Could not write " + work.file("out.bin") + ": File too large");
  EXPECT_EQ(readFile(work.file("out.bin")), "old");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin"));
}

TEST_F(FileIoAtomic, TargetTurnedIntoADirectoryAfterOpenIsLeftAlone) {
  AtomicFileWriter writer;
  ASSERT_TRUE(writer.open(target(), error));
  ASSERT_TRUE(writer.write("new", 3, error));
  ASSERT_EQ(mkdir(work.file("out.bin").c_str(), 0755), 0);
  writeFile(work.file("out.bin/keep"), "x");
  EXPECT_FALSE(writer.commit(error));
  EXPECT_THAT(std::string(error.utf8_str()), HasSubstr("Could not write " + work.file("out.bin")));
  EXPECT_EQ(readFile(work.file("out.bin/keep")), "x");
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("out.bin"));
}

// --- the log reads through the same reader ---

TEST(FileIoLog, LogThatIsAFifoNeitherBlocksNorIsReplaced) {
  ScopedWorkDir work;
  ASSERT_EQ(mkfifo("log.txt", 0644), 0);
  FifoRescue rescue(work.file("log.txt"));
  writeLogEntry("Program started", false);
  struct stat st;
  ASSERT_EQ(lstat("log.txt", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_THAT(directoryEntries(work.path()), UnorderedElementsAre("log.txt"));
}

TEST(FileIoLog, UnreadableLogIsNotOverwritten) {
  ScopedWorkDir work;
  writeLogEntry("Program started", true);
  const std::string before = readFile("log.txt");
  // The folder lets anyone replace the log; only reading it is refused.
  ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod("log.txt", 0200), 0);
  {
    const WithoutFileOverride asUser;
    writeLogEntry("lost", false);
  }
  ASSERT_EQ(chmod("log.txt", 0644), 0);
  EXPECT_EQ(readFile("log.txt"), before);
}

}  // namespace
