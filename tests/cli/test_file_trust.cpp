// SPDX-License-Identifier: GPL-3.0-or-later
// The files of a run are the ones the user named, and only those: closed
// standard descriptors, logs that append in place, files named twice, names
// that are not UTF-8, read's output through links and under kills, HEX
// files that are no HEX or carry a typo.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CliTest.h"
#include "ExitCode.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zelmsim::ChipKind;

namespace {

// Uses stat, not lstat, so a link's name yields the inode, mode and owner of the file it points
// to. A failed stat is only recorded as a failure: the caller carries on with a zeroed struct,
// whose inode is 0.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st;
}

// lstat looks at the name itself, so a dangling link counts as a link as well. A name that does
// not exist gives false, which lets one check cover both "still there" and "still a link".
bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string linkTarget(const std::string& path) {
  // readlink does not end its result with a null byte, so the string is built from the returned
  // length. A path that is not a link, or cannot be read, gives an empty string.
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// One Intel HEX record with its checksum.
std::string record(unsigned type, unsigned address, const Bytes& data) {
  // The longest text put here is the head: a colon, two digits of length, four of address and two
  // of type make 9 characters plus the null. That holds as long as the data stays within 255 bytes
  // and the address within 0xFFFF.
  char text[16];
  // The checksum covers the length, both halves of the address, the type and the data. For 02 00
  // 30 at address 0 the sum starts at 3 and the loop brings it to 0x35, so the record ends in
  // 0x100 - 0x35 = CB. The end record, type 1 without data, sums to 1 and ends in FF.
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                type);
  std::string line = text;
  for (unsigned char b : data) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  // The outer mask matters when the low byte of the sum is 0: 0x100 - 0 would print as the three
  // digits 100, and with the mask it prints 00.
  std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + text;
}

class FileTrust : public CliSim {
 protected:
  // fw.bin and image hold the same 300 bytes, so a test can compare the chip or an output file
  // with image directly. The simulated flash is not filled here; a test that needs these bytes on
  // the chip sets them or writes them first.
  void SetUp() override {
    CliSim::SetUp();
    image = pattern(300);
    writeBytes(file("fw.bin"), image);
  }
  Bytes image;
};

// --- closed standard descriptors ---

TEST_F(FileTrust, ClosedStandardErrorNeverReachesTheAdapter) {
  // The chip already holds what fw.bin holds, so the verify can succeed, and a difference found
  // afterwards comes from something the run sent.
  sim.setFlash(image);
  CliOptions options;
  // A newly opened file gets the lowest free descriptor number. With 2 closed, the port could
  // become descriptor 2, and every note meant for standard error would then go to the adapter as
  // commands.
  options.inChild = [] { return close(2) == 0; };
  // -v: notes on standard error while the port is open.
  const CliRun r = run({"verify", "fw.bin", "-v"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"verify", "fw.bin", "-v"}, r);
  // "e" is the erase command, so a stray note that begins with that letter would wipe the chip.
  // The comparison of the flash below catches damage done by other commands, within the first 300
  // bytes.
  for (const std::string& command : sim.commands())
    EXPECT_THAT(command, Not(StartsWith("e"))) << "a chip erase during a verify";
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash was changed";
}

// The same trap for descriptor 1: if the output file took that number, the JSON would be written
// among the bytes read. Comparing the whole file with image reveals even one byte too many.
TEST_F(FileTrust, ClosedStandardOutputKeepsTheJsonOutOfTheFileRead) {
  sim.setFlash(image);
  CliOptions options;
  options.inChild = [] { return close(1) == 0; };
  const CliRun r = run({"--json", "read", "x.bin"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"--json", "read", "x.bin"}, r);
  EXPECT_EQ(readBytes(file("x.bin")), image);
}

// The simulated adapter's pseudo-terminal must not become its standard error.
TEST(ClosedDescriptors, SimulatorPutsDevNullOnAClosedStandardError) {
  // This test starts the simulator program itself, because the state of its descriptors at its
  // start is what counts. That is why it needs no fixture.
  const std::string binary = std::string(ZELM_BINARY_DIR) + "/zelm-adapter-sim";
  ASSERT_EQ(0, access(binary.c_str(), X_OK)) << binary;
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child the pipe becomes standard output before its original ends are closed. Closing 2
  // comes last, so the number is free when the simulator starts. If execl fails, _exit leaves
  // without running the test program's exit handlers in the child.
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    close(2);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its own write end. Otherwise a simulator that died early would not
  // produce an end of file, and the loop below would sit out the full 20 seconds of poll.
  close(out[1]);
  // The port's name comes once the pseudo-terminal is open.
  std::string line;
  // Reading one byte at a time stops right after the newline. If the simulator exits, poll still
  // returns 1, read returns 0 and the loop ends with whatever has arrived.
  pollfd p{out[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // The link under /proc must be read while the process is alive, so this comes before the kill.
  const std::string standardError = linkTarget("/proc/" + std::to_string(pid) + "/fd/2");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_THAT(line, StartsWith("pts/"));
  EXPECT_EQ(standardError, "/dev/null");
}

// --- --log appends in place ---

TEST_F(FileTrust, LogAppendsThroughALinkAndKeepsWhatStoodBefore) {
  // The old text has bare LF line ends and a line without a time stamp, unlike the lines the log
  // adds. A run that read the log and wrote it out again in its own form would therefore change
  // this prefix.
  const std::string before = "01-01-2026 10:00:00 >>> an old line with LF\nno stamp\n";
  writeFile(file("real.log"), before);
  // A log replaced by renaming a new file over it would have another inode, even with the same
  // text in it.
  const ino_t inode = statOf(file("real.log")).st_ino;
  ASSERT_EQ(0, symlink("real.log", file("run.log").c_str()));
  // The target does not exist yet. Logging through this link has to create made.log and leave the
  // link alone.
  ASSERT_EQ(0, symlink("made.log", file("dangling.log").c_str()));

  CliRun r = run({"info", "--log", "run.log"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_TRUE(isLink(file("run.log"))) << "the link was replaced";
  EXPECT_EQ(statOf(file("real.log")).st_ino, inode) << "the log is a new file";
  const std::string after = readFile(file("real.log"));
  // This has to be an ASSERT: if the log had become shorter than before, the substr below would
  // throw instead of reporting a failed check.
  ASSERT_THAT(after, StartsWith(before)) << "what stood before was changed";
  EXPECT_THAT(after.substr(before.size()), HasSubstr(">>> ********** DetectDravik"));
  // New lines end in CR LF, so the last character is the LF and the one before it the CR.
  EXPECT_EQ(after.back(), '\n');
  EXPECT_EQ(after[after.size() - 2], '\r');

  r = run({"info", "--log", "dangling.log"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_TRUE(isLink(file("dangling.log")));
  EXPECT_THAT(readFile(file("made.log")), HasSubstr("DetectDravik"));
}

TEST_F(FileTrust, BoardLogsInALogFolderAppendInPlace) {
  // The run picks the log's name itself, so the test learns it by listing the folder. The check
  // for exactly one entry also guards names[0].
  CliRun r = run({"info", "--log-dir", "logs"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info", "--log-dir", "logs"}, r);
  const std::vector<std::string> names = directoryEntries(file("logs"));
  ASSERT_EQ(names.size(), 1u);
  const std::string log = file("logs/" + names[0]);
  // Known text takes the place of the first log. The inode is taken after this rewrite, so only
  // the second run can account for a change. Finding the text at the head of the file also shows
  // that the second run picked the same name.
  const std::string before = "kept as it was\n";
  writeFile(log, before);
  const ino_t inode = statOf(log).st_ino;

  r = run({"info", "--log-dir", "logs"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info", "--log-dir", "logs"}, r);
  EXPECT_EQ(statOf(log).st_ino, inode);
  const std::string after = readFile(log);
  EXPECT_THAT(after, StartsWith(before));
  EXPECT_THAT(after, HasSubstr("DetectDravik"));
}

// --- files named for two things at once ---

struct Clash {
  // The name becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> args;
  const char* message;
  const char* untouched;  // a file that must stay as it was
};

class FileClash : public FileTrust, public ::testing::WithParamInterface<Clash> {};

TEST_P(FileClash, EndsWithTwoBeforeThePortOpens) {
  const Clash& c = GetParam();
  // The input is a well-formed HEX file, three data bytes and an end record, so a file error can
  // only stem from the clash and not from its content.
  writeFile(file("fw.ihx"), record(0, 0, {0x02, 0x00, 0x30}) + record(1, 0, {}));
  writeFile(file("old.bin"), "old content");
  // The hard link shares the inode under another name, and the symlink leads to the same file.
  // Comparing the names as typed would miss both.
  ASSERT_EQ(0, link(file("fw.ihx").c_str(), file("alias.log").c_str()));
  ASSERT_EQ(0, symlink("fw.ihx", file("link.log").c_str()));
  const std::string before = readFile(file(c.untouched));

  const CliRun r = run(c.args);
  EXPECT_EQ(r.exitCode, kExitFile) << describe(c.args, r);
  EXPECT_THAT(r.err, HasSubstr(c.message));
  // No command at all, not even a detection, may have reached the adapter.
  EXPECT_TRUE(sim.commands().empty()) << "the port was used";
  EXPECT_EQ(readFile(file(c.untouched)), before);
}

// The messages quote names as the user typed them, such as alias.log or ./new.bin, not the file
// they lead to. new.bin does not exist before its run, so there is no inode to compare, and that
// case watches fw.ihx as its untouched file.
INSTANTIATE_TEST_SUITE_P(Files, FileClash,
                         ::testing::Values(Clash{"LogIsTheInput",
                                                 {"write", "fw.ihx", "--log", "fw.ihx"},
                                                 "--log fw.ihx is also the input file",
                                                 "fw.ihx"},
                                           Clash{"LogIsAHardLinkOfTheInput",
                                                 {"verify", "fw.ihx", "--log", "alias.log"},
                                                 "--log alias.log is also the input file",
                                                 "fw.ihx"},
                                           Clash{"LogIsASymlinkToTheInput",
                                                 {"verify", "fw.ihx", "--log", "link.log"},
                                                 "--log link.log is also the input file",
                                                 "fw.ihx"},
                                           Clash{"LogIsTheOutputOfRead",
                                                 {"read", "old.bin", "--log", "old.bin"},
                                                 "--log old.bin is also the output file of read",
                                                 "old.bin"},
                                           Clash{"LogIsTheNewOutputOfRead",
                                                 {"read", "new.bin", "--log", "./new.bin"},
                                                 "--log ./new.bin is also the output file of read",
                                                 "fw.ihx"},
                                           Clash{"ReportIsTheInput",
                                                 {"write", "fw.ihx", "--report", "fw.ihx"},
                                                 "--report fw.ihx is also the input file",
                                                 "fw.ihx"},
                                           Clash{
                                               "ReportIsTheLog",
                                               {"info", "--report", "old.bin", "--log", "old.bin"},
                                               "--report old.bin is also the log file",
                                               "old.bin"},
                                           Clash{"ReportIsASymlinkToTheInput",
                                                 {"verify", "fw.ihx", "--report", "link.log"},
                                                 "--report link.log is also the input file",
                                                 "fw.ihx"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- names that are not UTF-8 ---

TEST_F(FileTrust, NamesThatAreNoUtf8WorkAndShowEscaped) {
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes. Here a dot follows it, so the finished
  // names are not valid UTF-8.
  const std::string latin1 = "caf\xe9";
  writeBytes(file(latin1 + ".bin"), image);
  writeFile(file(latin1 + ".ihx"), record(0, 0, {0x02, 0x00, 0x30}) + record(1, 0, {}));

  CliRun r = run({"write", latin1 + ".bin", "--log", latin1 + ".log"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_THAT(readFile(file(latin1 + ".log")), HasSubstr("Verify OK"));
  // The write above left image on the chip, and the HEX file holds other bytes. Ending with a
  // verify error rather than a file error proves that the file was found and parsed.
  r = run({"verify", latin1 + ".ihx"});
  EXPECT_EQ(r.exitCode, kExitVerify) << describe({"verify"}, r);

  // The chip still holds the 300 bytes of the write, so the read has to bring back image without
  // any setFlash.
  r = run({"read", latin1 + ".out"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read"}, r);
  EXPECT_EQ(readBytes(file(latin1 + ".out")), image);
  EXPECT_THAT(r.err, HasSubstr("Read 300 bytes into caf\\xe9.out (binary)"));

  // The second name is valid UTF-8 but holds a line feed, which would split the message in two. It
  // must show as the four characters \x0a.
  for (const std::string& name : {latin1 + ".ihx", std::string("line\nbreak.ihx")}) {
    const std::string missing = "no-" + name;
    r = run({"write", missing});
    EXPECT_EQ(r.exitCode, kExitFile) << describe({"write", missing}, r);
    const std::string shown = name == latin1 + ".ihx" ? "no-caf\\xe9.ihx" : "no-line\\x0abreak.ihx";
    EXPECT_THAT(r.err, HasSubstr("File not found: " + shown));
  }
  // A folder that is not there: found before a byte is read.
  const std::size_t before = sim.commands().size();
  // Earlier runs in this test have left commands in the recording, so the check compares its
  // length with the count taken before and does not ask for an empty one.
  r = run({"read", "nosuch" + latin1 + "/out.bin"});
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"read"}, r);
  EXPECT_THAT(r.err, HasSubstr("nosuchcaf\\xe9/out.bin"));
  EXPECT_EQ(sim.commands().size(), before) << "the port was used";
}

// --- read writes where the user meant ---

TEST_F(FileTrust, ReadWritesThroughLinksAndKeepsOwnerAndMode) {
  sim.setFlash(image);
  writeFile(file("target.bin"), "old");
  // A freshly created file would usually come out as 0644 (0666 under a umask of 022), so 0640
  // shows whether the mode was carried over.
  ASSERT_EQ(0, chmod(file("target.bin").c_str(), 0640));
  // Only root may give a file to another owner, so the owner and group are checked only when the
  // tests run as root.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(file("target.bin").c_str(), 1234, 2345));
  }
  ASSERT_EQ(0, symlink("target.bin", file("link.bin").c_str()));
  ASSERT_EQ(0, mkdir(file("sub").c_str(), 0755));
  // This link leads into another folder, where the file does not exist yet. Its output has to
  // appear there, and both folders are listed at the end to catch leftovers.
  ASSERT_EQ(0, symlink("sub/fresh.bin", file("dangling.bin").c_str()));

  CliRun r = run({"read", "link.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read", "link.bin"}, r);
  EXPECT_TRUE(isLink(file("link.bin")));
  EXPECT_EQ(readBytes(file("target.bin")), image);
  const struct stat st = statOf(file("target.bin"));
  // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }

  r = run({"read", "dangling.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read", "dangling.bin"}, r);
  EXPECT_TRUE(isLink(file("dangling.bin")));
  EXPECT_EQ(readBytes(file("sub/fresh.bin")), image);
  EXPECT_THAT(directoryEntries(dir.path()),
              ElementsAre("dangling.bin", "fw.bin", "link.bin", "sub", "target.bin"));
  EXPECT_THAT(directoryEntries(file("sub")), ElementsAre("fresh.bin"));
}

TEST_F(FileTrust, ReadTakesNamesUpToTheLongestAFolderHolds) {
  sim.setFlash(image);
  // 255 bytes is the usual limit for one name on Linux file systems. A helper file named after the
  // output plus a suffix would break it: 250 characters and a suffix of 6 make 256. The name is
  // built as length - 4 letters and ".bin".
  for (std::size_t length : {245u, 250u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".bin";
    const CliRun r = run({"read", name});
    ASSERT_EQ(r.exitCode, kExitOk) << length << ": " << describe({"read"}, r);
    EXPECT_EQ(readBytes(file(name)), image);
    ASSERT_EQ(0, unlink(file(name).c_str()));
  }
  EXPECT_THAT(directoryEntries(dir.path()), ElementsAre("fw.bin"));
}

TEST_F(FileTrust, KilledReadLeavesNothingBehind) {
  sim.setFlash(pattern(0x2000));
  writeFile(file("out.bin"), "old");
  // SIGKILL cannot be caught, so no handler gets to tidy up. An unfinished output that had a name
  // in the folder would stay there.
  for (int sig : {SIGKILL, SIGQUIT}) {
    // The signal has to arrive in the middle of the run, so the process is started by hand, and
    // the folder and port are passed explicitly.
    CliProcess process;
    CliOptions options;
    options.cwd = dir.path();
    // No core file from SIGQUIT in the folder under test.
    options.inChild = [] {
      const rlimit none{0, 0};
      return setrlimit(RLIMIT_CORE, &none) == 0;
    };
    ASSERT_TRUE(process.start({"read", "out.bin", "--all", "-P", sim.portName()}, options));
    // Well into the read: the output is prepared before the port is opened.
    ASSERT_TRUE(sim.waitForCommands(100, 60000));
    process.signal(sig);
    const CliRun r = process.wait();
    EXPECT_EQ(r.signal, sig);
    EXPECT_THAT(directoryEntries(dir.path()), ElementsAre("fw.bin", "out.bin")) << sig;
    EXPECT_EQ(readFile(file("out.bin")), "old");
    // Without this, the 100 commands of the first round would already satisfy the wait in the
    // second, and the signal could strike before the read had begun.
    sim.clearRecording();
  }
}

// --- HEX that is no HEX, or carries a typo ---

TEST_F(FileTrust, BinaryUnderAHexNameSaysWhatItIs) {
  // The bytes include line ends and even a colon (0x3A), but not at the start. The message names
  // the first byte, 0x02.
  writeBytes(file("blink.hex"), {0x02, 0x00, 0x30, 0x00, 0x0A, 0x0D, 0x3A, 0x10, 0x75, 0x90});
  const CliRun r = run({"write", "blink.hex"});
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"write", "blink.hex"}, r);
  EXPECT_THAT(r.err, HasSubstr("blink.hex does not look like Intel HEX (it starts with byte "
                               "0x02); use --format bin"));
  EXPECT_TRUE(sim.commands().empty());
  // Taken as it is when asked.
  const CliRun asked = run({"write", "blink.hex", "--format", "bin"});
  EXPECT_EQ(asked.exitCode, kExitOk) << describe({"write", "--format", "bin"}, asked);
}

TEST_F(FileTrust, StartAddressRecordsOfAnotherLengthAreHexErrors) {
  struct Typo {
    std::string line;
    std::string message;
  };
  const std::vector<Typo> typos = {
      {record(5, 0x0010, {0x75, 0x90, 0x55}),
       "HEX error in fw.ihx line 2: start linear address record holds 3 data bytes, not 4"},
      {record(3, 0, {0x00, 0x00}),
       "HEX error in fw.ihx line 2: start segment address record holds 2 data bytes, not 4"},
  };
  for (const Typo& typo : typos) {
    writeFile(file("fw.ihx"), record(0, 0, {0x02, 0x00, 0x10}) + typo.line + record(1, 0, {}));
    const CliRun r = run({"write", "fw.ihx"});
    EXPECT_EQ(r.exitCode, kExitFile) << describe({"write", "fw.ihx"}, r);
    EXPECT_THAT(r.err, HasSubstr(typo.message));
    EXPECT_TRUE(sim.commands().empty());
  }
  // A start address of four bytes is taken and skipped, as before.
  writeFile(file("fw.ihx"), record(0, 0, {0x02, 0x00, 0x10}) +
                                record(5, 0, {0x00, 0x00, 0x00, 0x00}) + record(1, 0, {}));
  const CliRun r = run({"write", "fw.ihx"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"write", "fw.ihx"}, r);
}

}  // namespace
