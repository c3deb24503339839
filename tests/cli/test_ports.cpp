// SPDX-License-Identifier: GPL-3.0-or-later
// How zelmprog finds its port: -P, ZELMPROG_PORT, else the only adapter
// port present; with several present it names them and sends nothing. And
// `list`, which sends nothing to any port.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdapterPortInfo.h"
#include "CliTest.h"
#include "ExitCode.h"
#include "PortName.h"

using ::testing::HasSubstr;

namespace {

class Ports : public CliSim {};

TEST_F(Ports, EnvironmentNamesThePortWhenNoneIsGiven) {
  CliOptions options;
  options.env["ZELMPROG_PORT"] = sim.portName();
  options.cwd = dir.path();
  const CliRun r = runZelmprog({"info"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_THAT(r.out, HasSubstr("Port        " + sim.slavePath()));
}

TEST_F(Ports, PortOptionWinsOverTheEnvironment) {
  CliOptions options;
  options.env["ZELMPROG_PORT"] = "ttyNOSUCH";
  const CliRun r = run({"info"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
}

TEST_F(Ports, AbsolutePathIsTakenAsItStands) {
  const CliRun r = runZelmprog({"info", "-P", sim.slavePath()});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  // A symlink elsewhere, as a udev rule or a user makes them.
  ScopedWorkDir dir;
  ASSERT_EQ(symlink(sim.slavePath().c_str(), dir.file("adapter").c_str()), 0);
  const CliRun viaLink = runZelmprog({"info", "-P", dir.file("adapter")});
  EXPECT_EQ(viaLink.exitCode, kExitOk) << describe({"info"}, viaLink);
}

// "-P=NAME" is the port NAME, as "--port=NAME" is.
TEST(PortOption, AnEqualsSignAfterTheShortOptionIsNoPartOfTheName) {
  for (const std::string& given : {std::string("-P=sim:89S52"), std::string("--port=sim:89S52")}) {
    const CliRun r = runZelmprog({"info", given});
    EXPECT_EQ(r.exitCode, kExitOk) << describe({"info", given}, r);
    EXPECT_THAT(r.out, HasSubstr("Port        sim:89S52\n")) << given;
  }
}

TEST_F(Ports, SymlinkAndDeviceAreOnePort) {
  ASSERT_EQ(symlink(sim.slavePath().c_str(), file("adapter").c_str()), 0);
  const CliRun r = runZelmprog({"info", "-P", sim.portName(), "-P", file("adapter")});
  EXPECT_EQ(r.exitCode, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("given twice"));
}

TEST_F(Ports, PortsFromAFile) {
  writeFile(file("one.txt"), "# the bench\n\n  " + sim.portName() + "  \n");
  CliOptions options;
  options.cwd = dir.path();
  CliRun r = runZelmprog({"info", "--ports-from", "one.txt"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);

  writeFile(file("two.txt"), sim.portName() + "\nsim:89S52\n");
  r = runZelmprog({"info", "--ports-from", "two.txt"}, options);
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_THAT(r.out, HasSubstr("2 boards: 2 ok, 0 failed"));

  r = runZelmprog({"info", "--ports-from", "none.txt"}, options);
  EXPECT_EQ(r.exitCode, kExitFile) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("Could not read --ports-from none.txt"));
}

TEST_F(Ports, VerboseTellsEachStep) {
  const CliRun r = run({"-v", "info"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("zelmprog: info on " + sim.slavePath()));
  EXPECT_THAT(r.err, HasSubstr("Opened " + sim.slavePath()));
  // What the low-latency request came to: a pseudo-terminal has no such mode
  // (tests/vm shows "set" on ftdi_sio).
  EXPECT_THAT(r.err, HasSubstr("Low-latency mode not offered by " + sim.slavePath()));
}

TEST(PortNames, MadeIntoDevicePaths) {
  const struct {
    const char* given;
    const char* device;
  } cases[] = {{"ttyUSB0", "/dev/ttyUSB0"},
               {"pts/3", "/dev/pts/3"},
               {"/dev/serial/by-id/usb-FTDI-if00", "/dev/serial/by-id/usb-FTDI-if00"},
               {"sim:89s52", "sim:89S52"},
               {"sim:AT89S8253", "sim:89S8253"},
               {"sim:none", "sim:none"}};
  for (const auto& c : cases) {
    PortSpec port;
    std::string error;
    ASSERT_TRUE(parsePortName(c.given, port, error)) << c.given << ": " << error;
    EXPECT_EQ(port.device, c.device);
  }
}

TEST(PortListing, NamesEveryFactItHas) {
  SerialPortInfo ftdi;
  ftdi.device = "/dev/ttyUSB0";
  ftdi.byId = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z-if00-port0"};
  ftdi.byPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
  ftdi.vendorId = "0403";
  ftdi.productId = "6001";
  ftdi.manufacturer = "FTDI";
  ftdi.product = "FT232R USB UART";
  ftdi.serial = "A10K3Z";
  ftdi.driver = "ftdi_sio";
  ftdi.latencyTimerMs = 16;
  SerialPortInfo bare;
  bare.device = "/dev/ttyACM0";
  const std::string text = formatPortList({ftdi, bare});
  for (const char* line :
       {"/dev/ttyUSB0\n",
        "    by-id      /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z-if00-port0\n",
        "    by-path    /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n",
        "    usb        0403:6001  FTDI FT232R USB UART\n", "    serial     A10K3Z\n",
        "    driver     ftdi_sio\n", "    latency    16 ms\n", "/dev/ttyACM0\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_EQ(formatPortList({}).rfind("No adapter port found", 0), 0u);
}

bool adapterPortsOnThisHost() { return !adapterPortsPresent().empty(); }

TEST(NoAdapterPort, DefaultPortMissingEndsWithThree) {
  if (adapterPortsOnThisHost()) GTEST_SKIP() << "this host has adapter ports";
  const CliRun r = runZelmprog({"info"});
  EXPECT_EQ(r.exitCode, kExitPort) << describe({"info"}, r);
  EXPECT_THAT(r.err, HasSubstr("No adapter port found"));

  const CliRun list = runZelmprog({"list"});
  EXPECT_EQ(list.exitCode, kExitOk);
  EXPECT_THAT(list.err, HasSubstr("No adapter port found"));
  const CliRun json = runZelmprog({"list", "--json"});
  const std::vector<nlohmann::json> events = jsonLines(json.out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "result");
  EXPECT_EQ(events[0]["count"], 0);
}

// A private mount namespace with a /dev of our own: the simulated adapters'
// ptys bound onto /dev/ttyUSB0 and /dev/ttyACM3, so that zelmprog finds
// adapter ports without any in the real /dev. Root only.
struct FakeDev {
  std::string oldDev;
  std::vector<std::pair<std::string, std::string>> ports;  // name under /dev, pty slave

  bool operator()() const {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("/dev", oldDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return false;
    const auto bindFile = [&](const std::string& from, const std::string& to) {
      const int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd < 0) return false;
      close(fd);
      return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (mkdir("/dev/pts", 0755) != 0 ||
        mount((oldDev + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) != 0)
      return false;
    if (!bindFile(oldDev + "/null", "/dev/null")) return false;
    for (const auto& [name, slave] : ports)
      if (!bindFile(slave, "/dev/" + name)) return false;
    return true;
  }
};

class InOwnDev : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_EQ(mkdir(dir.file("olddev").c_str(), 0755), 0);
    fake.oldDev = dir.file("olddev");
  }
  CliRun runInside(const std::vector<std::string>& args) {
    CliOptions options;
    options.cwd = dir.path();
    options.inChild = fake;
    const CliRun r = runZelmprog(args, options);
    if (r.exitCode == kChildSetupFailed) skipped = true;
    return r;
  }
  ScopedWorkDir dir;
  zelmsim::AdapterSim first, second;
  FakeDev fake;
  bool skipped = false;
};

TEST_F(InOwnDev, TheOnlyAdapterPortIsTheDefault) {
  fake.ports = {{"ttyUSB0", first.slavePath()}};
  const CliRun r = runInside({"info"});
  if (skipped) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  EXPECT_THAT(r.out, HasSubstr("Port        /dev/ttyUSB0"));
  EXPECT_FALSE(first.commands().empty());
}

TEST_F(InOwnDev, SeveralAdapterPortsAreNamedAndNoneIsProbed) {
  fake.ports = {{"ttyUSB0", first.slavePath()}, {"ttyACM3", second.slavePath()}};
  const CliRun r = runInside({"write", "missing-is-not-looked-at.bin"});
  if (skipped) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.exitCode, kExitPort) << describe({"write"}, r);
  EXPECT_THAT(r.err, HasSubstr("Several adapter ports: /dev/ttyACM3, /dev/ttyUSB0"));
  EXPECT_THAT(r.err, HasSubstr("-P"));
  EXPECT_TRUE(first.received().empty());
  EXPECT_TRUE(second.received().empty());
}

TEST_F(InOwnDev, ListShowsThePortsAndSendsNothing) {
  fake.ports = {{"ttyUSB0", first.slavePath()}, {"ttyACM3", second.slavePath()}};
  const CliRun r = runInside({"list"});
  if (skipped) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"list"}, r);
  EXPECT_THAT(r.out, HasSubstr("/dev/ttyACM3\n"));
  EXPECT_THAT(r.out, HasSubstr("/dev/ttyUSB0\n"));
  // Quiet silences talk, not the command's data.
  const CliRun quiet = runInside({"-q", "list"});
  EXPECT_EQ(quiet.out, r.out);
  const CliRun json = runInside({"list", "--json"});
  const std::vector<nlohmann::json> events = jsonLines(json.out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "port");
  EXPECT_EQ(events[0]["port"], "/dev/ttyACM3");
  EXPECT_EQ(events[1]["port"], "/dev/ttyUSB0");
  EXPECT_EQ(events[2]["count"], 2);
  EXPECT_TRUE(first.received().empty());
  EXPECT_TRUE(second.received().empty());
}

}  // namespace
