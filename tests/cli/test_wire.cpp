// SPDX-License-Identifier: GPL-3.0-or-later
// zelmprog sends what the window sends for the same job: detection as the
// Detect button does it (signature, then lock bits), then the engine's own
// file jobs. The window's side runs here on the engine, on a second adapter.
#include <gmock/gmock.h>

#include <functional>

#include "CliTest.h"
#include "Dravik.h"
#include "ExitCode.h"
#include "ZelmProgrammer.h"

namespace {

struct WireCase {
  const char* name;
  std::vector<std::string> args;  // zelmprog's, before -P
  // The window's job on an engine that has already detected the chip.
  std::function<void(ZelmProgrammer&, Dravik&, const std::string& dir)> window;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class SameWireAsTheWindow : public ::testing::TestWithParam<WireCase> {};

TEST_P(SameWireAsTheWindow, ForTheSameJob) {
  ScopedWorkDir dir;
  const Bytes image = pattern(345);
  writeBytes(dir.file("fw.bin"), image);
  const std::vector<uint8_t> flash(image.begin(), image.begin() + 200);

  zelmsim::AdapterSim cli, window;
  ASSERT_TRUE(cli.start());
  ASSERT_TRUE(window.start());
  cli.setFlash(flash);
  window.setFlash(flash);

  std::vector<std::string> args = GetParam().args;
  args.push_back("-P");
  args.push_back(cli.portName());
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog(args, options);
  ASSERT_TRUE(r.exitCode == kExitOk || r.exitCode == kExitVerify) << describe(args, r);

  {
    ZelmProgrammer engine;
    engine.setLogFile("");
    engine.setComDevice(wxString::FromUTF8(window.portName().c_str()));
    ASSERT_GE(engine.setupComm(), 0);
    Dravik chip;
    ASSERT_TRUE(engine.detectDravik(&chip));
    ASSERT_TRUE(engine.readLockBits(&chip));
    GetParam().window(engine, chip, dir.path());
  }
  EXPECT_GE(cli.commands().size(), 6u) << "detection at least";
  EXPECT_EQ(cli.commands(), window.commands());
  EXPECT_EQ(cli.flash(), window.flash());
  EXPECT_EQ(cli.programmedLockBits(), window.programmedLockBits());
}

wxString path(const std::string& dir, const char* name) {
  return wxString::FromUTF8((dir + "/" + name).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, SameWireAsTheWindow,
    ::testing::Values(
        WireCase{"Info", {"info"}, [](ZelmProgrammer&, Dravik&, const std::string&) {}},
        WireCase{"Erase",
                 {"erase"},
                 [](ZelmProgrammer& e, Dravik&, const std::string&) { e.chip_erase(); }},
        WireCase{"Lock",
                 {"lock", "3"},
                 [](ZelmProgrammer& e, Dravik& chip, const std::string&) {
                   e.writeLockBits(3, &chip);
                   e.readLockBits(&chip);
                 }},
        WireCase{"Write",
                 {"write", "fw.bin"},
                 [](ZelmProgrammer& e, Dravik&, const std::string& dir) {
                   e.programFile(path(dir, "fw.bin"), nullptr);
                   e.verifyFlash(path(dir, "fw.bin"), nullptr);
                 }},
        WireCase{"WriteNoVerify",
                 {"write", "fw.bin", "--no-verify"},
                 [](ZelmProgrammer& e, Dravik&, const std::string& dir) {
                   e.programFile(path(dir, "fw.bin"), nullptr);
                   // zelmprog's own presence check, in place of the verify.
                   e.prog_enable(0);
                   e.resetPort();
                 }},
        WireCase{"VerifyDifference",
                 {"verify", "fw.bin"},
                 [](ZelmProgrammer& e, Dravik&, const std::string& dir) {
                   e.verifyFlash(path(dir, "fw.bin"), nullptr);
                   // zelmprog then leaves programming mode, as after every failure.
                   e.resetPort();
                 }},
        WireCase{"Read",
                 {"read", "dump.bin"},
                 [](ZelmProgrammer& e, Dravik&, const std::string& dir) {
                   e.dumpFlash(path(dir, "window.bin"), nullptr);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
