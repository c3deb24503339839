// SPDX-License-Identifier: GPL-3.0-or-later
// Port discovery: turning the long listing into port entries, the listing
// run for real (on this machine, and with adapters in a private /dev), and
// the child process behind it.
#include <glob.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "PortListing.h"
#include "SimLink.h"
#include "WxStrings.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> strings(const wxArrayString& entries) {
  std::vector<std::string> out;
  for (const wxString& e : entries) out.push_back(utf8(e));
  return out;
}

// The non-empty lines of a text, as the log holds a message with line breaks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char ch : text) {
    if (ch != '\n') {
      line += ch;
    } else if (!line.empty()) {
      out.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

bool anyUsbSerialDevice() {
  glob_t found;
  const bool any = glob("/dev/ttyUSB*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// No child of this process left, running or unreaped.
bool noChildLeft() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

const char* const kUsb0 = "crw-rw---- 1 root dialout 188, 0 Mar  5 14:03 /dev/ttyUSB0";
const char* const kUsb1 = "crw-rw---- 1 root dialout 188, 1 Mar  5 14:03 /dev/ttyUSB1";

struct ListingCase {
  const char* name;
  std::string listing;
  std::vector<std::string> entries;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class PortsListing : public testing::TestWithParam<ListingCase> {};

TEST_P(PortsListing, EachNonEmptyLineGivesOneEntry) {
  EXPECT_EQ(strings(parsePortListing(wxString::FromUTF8(GetParam().listing))), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, PortsListing,
    testing::Values(
        ListingCase{"TwoDevices", std::string(kUsb0) + "\n" + kUsb1 + "\n", {"ttyUSB0", "ttyUSB1"}},
        ListingCase{"OneDeviceNoFinalLineFeed", kUsb0, {"ttyUSB0"}},
        ListingCase{
            "NoDevice", "ls: cannot access '/dev/ttyUSB*': No such file or directory\n", {"None"}},
        ListingCase{
            "EmptyLineBetween", std::string(kUsb0) + "\n\n" + kUsb1 + "\n", {"ttyUSB0", "ttyUSB1"}},
        ListingCase{"LineFeedsAround", std::string("\n\n") + kUsb0 + "\n\n\n", {"ttyUSB0"}},
        ListingCase{"SymbolicLink",
                    "lrwxrwxrwx 1 root root 7 Mar  5 14:03 /dev/ttyUSB0 -> ttyS0\n",
                    {"None"}},
        ListingCase{
            "BlockDevice", "brw-rw---- 1 root disk 8, 0 Mar  5 14:03 /dev/ttyUSB0\n", {"None"}},
        ListingCase{"DeviceThenError",
                    std::string(kUsb0) + "\nls: cannot access '/dev/ttyUSB9': No such file\n",
                    {"ttyUSB0", "None"}},
        ListingCase{"NoSlash", "crw-rw---- 1 root dialout 188, 0 Mar  5 14:03 ttyUSB0\n", {""}},
        ListingCase{"TwoPieces", "crw-rw---- 1 root dialout 188, 0 Mar  5 14:03 /ttyUSB0\n", {""}},
        // Empty pieces between neighbouring "/" count.
        ListingCase{"DoubleSlash",
                    "crw-rw---- 1 root dialout 188, 0 Mar  5 14:03 //dev/ttyUSB0\n",
                    {"dev"}},
        ListingCase{"Empty", "", {}}, ListingCase{"OnlyLineFeeds", "\n\n", {}}),
    [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST(PortsDiscovery, NoAdapterGivesOneNone) {
  if (anyUsbSerialDevice()) GTEST_SKIP() << "this machine has a /dev/ttyUSB* device";
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  wxArrayString entries;
  entries.Add("kept");

  const std::string listing = utf8(engine.getUSBPorts(entries, "ttyU*"));
  EXPECT_EQ(strings(entries), (std::vector<std::string>{"kept", "None"}));
  // ls's complaint about the pattern, on its standard error.
  EXPECT_EQ(listing.rfind("ls: ", 0), 0u) << listing;
  EXPECT_NE(listing.find("/dev/ttyUSB*"), std::string::npos) << listing;
  // The command, then the listing; no port name.
  std::vector<std::string> expected{kPortListingCommand};
  for (const std::string& line : lines(listing)) expected.push_back(line);
  EXPECT_EQ(logMessages(), expected);
}

struct DeviceNode {
  const char* name;
  const char* linkTo;  // nullptr: a character device
};

struct DiscoveryCase {
  const char* name;
  std::vector<DeviceNode> nodes;
  std::vector<std::string> entries;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

const int kSkipped = 77;

// In a child with a private mount namespace: a fresh /dev holding only
// /dev/null and the given nodes, then the real listing. The child writes the
// entries and the listing text into the working directory.
int discoverInPrivateDev(const std::vector<DeviceNode>& nodes) {
  if (unshare(CLONE_NEWNS) != 0) return kSkipped;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
  if (mount("none", "/dev", "tmpfs", 0, "mode=755") != 0) return kSkipped;
  if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) return kSkipped;
  unsigned minor = 0;
  for (const DeviceNode& n : nodes) {
    const std::string path = std::string("/dev/") + n.name;
    const int made = n.linkTo ? symlink(n.linkTo, path.c_str())
                              : mknod(path.c_str(), S_IFCHR | 0660, makedev(188, minor++));
    if (made != 0) return kSkipped;
  }
  ZelmProgrammer engine;
  wxArrayString entries;
  const wxString listing = engine.getUSBPorts(entries, "ttyU*");
  std::ofstream("entries") << utf8(wxJoin(entries, '\n', '\0'));
  std::ofstream("listing") << utf8(listing);
  return 0;
}

class PortsDiscoveryWithAdapters : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(PortsDiscoveryWithAdapters, ListsWhatLsPrints) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev";
  const DiscoveryCase& c = GetParam();
  ScopedWorkDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(discoverInPrivateDev(c.nodes));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string listing = readFile("listing");
  EXPECT_EQ(lines(readFile("entries")), c.entries) << listing;
  EXPECT_EQ(lines(listing).size(), c.entries.size()) << listing;
  // The command, the listing (one message, a line each), each device name.
  std::vector<std::string> expected{kPortListingCommand};
  for (const std::string& line : lines(listing)) expected.push_back(line);
  for (const std::string& entry : c.entries)
    if (entry != "None") expected.push_back(entry);
  EXPECT_EQ(logMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PortsDiscoveryWithAdapters,
    testing::Values(
        DiscoveryCase{"OneAdapter", {{"ttyUSB0", nullptr}}, {"ttyUSB0"}},
        DiscoveryCase{
            "TwoAdapters", {{"ttyUSB1", nullptr}, {"ttyUSB0", nullptr}}, {"ttyUSB0", "ttyUSB1"}},
        // In the order ls sorts them.
        DiscoveryCase{
            "ListingOrder", {{"ttyUSB2", nullptr}, {"ttyUSB10", nullptr}}, {"ttyUSB10", "ttyUSB2"}},
        DiscoveryCase{"SymbolicLink", {{"ttyS0", nullptr}, {"ttyUSB0", "ttyS0"}}, {"None"}}),
    [](const testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

struct CommandCase {
  const char* name;
  const char* command;
  std::string output;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class PortsShellCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(PortsShellCommand, GivesOutputThenErrorAndLeavesNothingBehind) {
  const CommandCase& c = GetParam();
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  const int descriptors = openDescriptorCount();

  EXPECT_EQ(utf8(engine.doShellCommand(c.command)), c.output);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PortsShellCommand,
    testing::Values(
        // The error comes first in time, last in the text.
        CommandCase{"OutputBeforeError", "bash -c \"echo err >&2; sleep 0.1; echo out\"",
                    "out\nerr\n"},
        CommandCase{"ErrorOnly", "bash -c \"echo err >&2\"", "err\n"},
        // Words split as a shell splits them; nothing else of a shell applies.
        CommandCase{"Quoting", "printf \"%s|%s|%s\" 'a b' \"c  d\" e", "a b|c  d|e"},
        CommandCase{"NoShellExpansion", "echo $HOME '*'", "$HOME *\n"},
        // Each byte is one character. (The splitting takes a backslash as an
        // escape even between single quotes, as wxExecute does.)
        CommandCase{"Latin1", "printf '\\\\351\\\\377'", "\xc3\xa9\xc3\xbf"},
        CommandCase{"StandardInputIsEmpty", "cat", ""},
        CommandCase{"CannotStart", "zelm-no-such-command --help", ""},
        CommandCase{"NoCommand", "", ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// stderr fills up while stdout is still being written: reading one pipe to its
// end before the other would wait for ever (here: until the time limit cut it short).
TEST(PortsShellCommandVolume, BothStreamsFullDoNotDeadlock) {
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  const std::size_t mb = 1 << 20;
  const std::string text = utf8(
      engine.doShellCommand("bash -c \"yes e | head -c 1048576 >&2; yes o | head -c 1048576\""));
  ASSERT_EQ(text.size(), 2 * mb);
  std::string out, err;
  for (std::size_t i = 0; i < mb / 2; ++i) out += "o\n";
  for (std::size_t i = 0; i < mb / 2; ++i) err += "e\n";
  EXPECT_TRUE(text.compare(0, mb, out) == 0);
  EXPECT_TRUE(text.compare(mb, mb, err) == 0);
  EXPECT_TRUE(noChildLeft());
}

struct HangCase {
  const char* name;
  const char* command;
  std::string output;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class PortsShellCommandHang : public testing::TestWithParam<HangCase> {};

TEST_P(PortsShellCommandHang, IsStoppedAtTheTimeLimit) {
  const HangCase& c = GetParam();
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  const int descriptors = openDescriptorCount();

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(utf8(engine.doShellCommand(c.command, 300)), c.output);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(logMessages(), std::vector<std::string>{std::string(c.command) +
                                                    " did not end within 300 ms and was stopped"});
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PortsShellCommandHang,
    testing::Values(
        HangCase{"NeverEnds", "sleep 100", ""},
        HangCase{"WritesThenHangs", "bash -c \"echo started; exec sleep 100\"", "started\n"},
        // The child ends, what it started keeps the pipes open.
        HangCase{"LeavesAChildBehind", "bash -c \"sleep 100 & echo started\"", "started\n"},
        // Pipes closed, process still running.
        HangCase{"ClosesItsOutput", "bash -c \"exec sleep 100 >&- 2>&-\"", ""}),
    [](const testing::TestParamInfo<HangCase>& info) { return info.param.name; });

// What a left-behind child started is stopped with it, not left running.
TEST(PortsShellCommandHangGroup, WholeProcessGroupIsStopped) {
  ScopedWorkDir dir;
  ZelmProgrammer engine;
  const std::string pid = utf8(engine.doShellCommand("bash -c \"sleep 100 & echo $!\"", 300));
  ASSERT_FALSE(pid.empty());
  const std::string stat = "/proc/" + pid.substr(0, pid.size() - 1) + "/stat";
  // Gone, or a zombie waiting for whoever inherited it.
  for (int i = 0; i < 100 && fileExists(stat); ++i) {
    const std::string s = readFile(stat);
    const std::size_t paren = s.rfind(')');
    if (paren != std::string::npos && s.compare(paren + 1, 2, " Z") == 0) break;
    usleep(10000);
  }
  if (fileExists(stat)) {
    const std::string s = readFile(stat);
    EXPECT_EQ(s.compare(s.rfind(')') + 1, 2, " Z"), 0) << s;
  }
}

}  // namespace
