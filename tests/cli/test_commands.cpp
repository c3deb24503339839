// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of zelmprog against the simulated adapter: on a
// pseudo-terminal (the flash and the wire inspected afterwards), and on sim:.
#include <dirent.h>
#include <gmock/gmock.h>

#include <algorithm>

#include "CliTest.h"
#include "ExitCode.h"
#include "HexReader.h"
#include "ImageFile.h"

using ::testing::HasSubstr;
using ::testing::Not;
using zelmsim::ChipKind;

namespace {

// Skips names that start with a dot, "." and ".." among them, and sorts the rest, since readdir
// promises no order. A directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both iterators must come from one vector, hence the local copy. `size` may not exceed the flash
// size.
Bytes flashPrefix(const zelmsim::AdapterSim& sim, std::size_t size) {
  const std::vector<uint8_t> flash = sim.flash();
  return Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(size));
}

// Matches whole commands: "g" counts the byte reads, not longer commands that contain the letter.
std::size_t countOf(const Commands& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

// Runs on the default chip of CliSim, which the tests below expect to be an AT89S52 with 8192
// bytes of flash.
class Commands52 : public CliSim {};

TEST_F(Commands52, InfoShowsMakerChipFlashLockAndSignature) {
  const CliRun r = run({"info"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"info"}, r);
  for (const char* line :
       {"Maker       Atmel", "Chip        AT89S52", "Flash       8192 bytes",
        "Lock mode   Mode 1, no lock protection", "Signature   1E 52 (scheme 1)"})
    EXPECT_THAT(r.out, HasSubstr(line));
  EXPECT_EQ(r.err, "") << "the facts are data, on standard output";
}

TEST_F(Commands52, WriteBinaryProgramsAndVerifiesWritingNothingBesideTheInput) {
  const Bytes image = pattern(1000);
  writeBytes(file("fw.bin"), image);
  const CliRun r = run({"write", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  EXPECT_EQ(flashPrefix(sim, image.size()), image);
  // The image fills offsets 0 to 999, so offset 1000 must still hold the erased value FF: the
  // write stopped at the image's end.
  EXPECT_EQ(sim.flash()[image.size()], 0xFF);
  EXPECT_THAT(r.err, HasSubstr("Wrote 1000 bytes to the AT89S52, verified"));
  EXPECT_EQ(countOf(sim.commands(), "g"), image.size()) << "the verify reads every byte";
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"fw.bin"});
}

TEST_F(Commands52, WriteHexConvertsInMemory) {
  const Bytes image = pattern(700, 9);
  writeFile(file("fw.ihx"), toIntelHex(image));
  const CliRun r = run({"write", "fw.ihx"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  // Compared with the bytes the HEX text was made from, so a slip in the conversion shows here as
  // well as one in the write.
  EXPECT_EQ(flashPrefix(sim, image.size()), image);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"fw.ihx"}) << "no .bin beside the HEX";
}

TEST_F(Commands52, WriteNoVerifyReadsNothingBack) {
  writeBytes(file("fw.bin"), pattern(300));
  const CliRun r = run({"write", "fw.bin", "--no-verify"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  // The count covers the whole run, detection included, so not even one byte of flash was read.
  EXPECT_EQ(countOf(sim.commands(), "g"), 0u);
  EXPECT_THAT(r.err, HasSubstr("not verified"));
}

TEST_F(Commands52, WriteWithLockSetsTheModeAfterTheVerify) {
  writeBytes(file("fw.bin"), pattern(200));
  const CliRun r = run({"write", "fw.bin", "--lock", "3"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"write"}, r);
  // Mode n stands for the lowest n - 1 lock bits: mode 2 is 1, mode 3 is 3, mode 4 is 7.
  EXPECT_EQ(sim.programmedLockBits(), 3);
  EXPECT_THAT(r.err, HasSubstr("lock Mode 3"));
  // Kept in one local, as the reverse iterators below can be compared only within the same vector.
  const Commands c = sim.commands();
  const auto lastG = std::find(c.rbegin(), c.rend(), "g");
  const auto lockWord = std::find(c.rbegin(), c.rend(), "c2900492288c");
  ASSERT_NE(lockWord, c.rend());
  // Reverse iterators grow towards the start of the recording, so the smaller one is the later
  // command.
  EXPECT_LT(lockWord, lastG) << "the lock word comes after the last verify read";
}

TEST_F(Commands52, VerifyMatchesAndNamesTheFirstDifference) {
  const Bytes image = pattern(500);
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));
  writeBytes(file("fw.bin"), image);
  CliRun r = run({"verify", "fw.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"verify"}, r);
  EXPECT_THAT(r.err, HasSubstr("Verify OK: 500 bytes match"));

  // Drops the reads of the first verify, which would otherwise be counted with those of the
  // second.
  sim.clearRecording();
  // Changes the one byte at offset 100. The image must hold something other than 3C there, or no
  // difference would be found.
  sim.setFlash({0x3C}, 0x64);
  r = run({"verify", "fw.bin"});
  EXPECT_EQ(r.exitCode, kExitVerify) << describe({"verify"}, r);
  char expected[80];
  std::snprintf(expected, sizeof expected, "Verify error at 0x0064: file %02X, flash 3C",
                image[0x64]);
  EXPECT_THAT(r.err, HasSubstr(expected));
  // Offsets 0 to 0x64 are read, the differing byte included: 0x65, or 101, reads.
  EXPECT_EQ(countOf(sim.commands(), "g"), 0x65u) << "reading stops at the difference";
}

// Without --all the file is as long as the image, 321 bytes, and not the chip's 8192. The format
// follows the file name unless --format is given.
TEST_F(Commands52, ReadWritesTheUsedBytesAsBinaryOrHex) {
  const Bytes image = pattern(321);
  sim.setFlash(std::vector<uint8_t>(image.begin(), image.end()));

  CliRun r = run({"read", "dump.bin"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read"}, r);
  EXPECT_EQ(readBytes(file("dump.bin")), image);

  // The last name shows that the extension is matched whatever its case.
  for (const char* name : {"dump.hex", "dump.ihx", "dump.IHEX"}) {
    r = run({"read", name});
    ASSERT_EQ(r.exitCode, kExitOk) << describe({"read", name}, r);
    const std::string text = readFile(file(name));
    // Parsed back into bytes, so the check does not depend on how the writer splits the data into
    // records.
    const HexImage hex = parseIntelHex(text.data(), text.size());
    ASSERT_TRUE(hex.ok) << name << ": " << hex.error;
    EXPECT_EQ(Bytes(hex.bytes.begin(), hex.bytes.end()), image) << name;
  }

  r = run({"read", "forced.bin", "--format", "hex"});
  ASSERT_EQ(r.exitCode, kExitOk);
  // rfind from position 0 asks whether the text starts with the record: 16 data bytes (hex 10) at
  // address 0000, type 00. So --format outranks the .bin name.
  EXPECT_EQ(readFile(file("forced.bin")).rfind(":10000000", 0), 0u);
  r = run({"read", "forced.hex", "--format", "bin"});
  ASSERT_EQ(r.exitCode, kExitOk);
  EXPECT_EQ(readBytes(file("forced.hex")), image);
}

TEST_F(Commands52, ReadAllTakesTheWholeFlash) {
  // With three bytes in use, a read that went by the used size would give a file of 3 bytes; --all
  // must give 8192.
  sim.setFlash({1, 2, 3});
  const CliRun r = run({"read", "all.bin", "--all"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"read"}, r);
  const Bytes all = readBytes(file("all.bin"));
  ASSERT_EQ(all.size(), 8192u);
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_EQ(all, Bytes(flash.begin(), flash.end()));
  EXPECT_EQ(countOf(sim.commands(), "b"), 0u) << "--all does not ask the adapter's count";
}

TEST_F(Commands52, FailedReadLeavesTheExistingFileAlone) {
  // There are 600 bytes to read, so a hang-up after 100 of them leaves the dump clearly
  // incomplete.
  sim.setFlash(std::vector<uint8_t>(600, 0x42));
  writeFile(file("keep.bin"), "precious");
  // Detection is six commands, the read's "p" and "b" two more: the hang-up
  // strikes in the middle of the bytes.
  sim.hangUpAfter(6 + 2 + 100);
  const CliRun r = run({"read", "keep.bin"});
  EXPECT_EQ(r.exitCode, kExitAdapter) << describe({"read"}, r);
  EXPECT_EQ(readFile(file("keep.bin")), "precious");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"keep.bin"}) << "no temporary left";
}

TEST_F(Commands52, EraseAndBlankCheck) {
  // Four bytes from 0x200 on are not FF. The message names the first of them but counts over the
  // whole flash, so the check does not end at the first hit.
  sim.setFlash({0, 0, 0, 0x12}, 0x200);
  CliRun r = run({"blank-check"});
  EXPECT_EQ(r.exitCode, kExitVerify) << describe({"blank-check"}, r);
  EXPECT_THAT(r.err, HasSubstr("Not blank: 0x0200 holds 00 (4 of 8192 bytes are not FF)"));

  r = run({"erase"});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"erase"}, r);
  EXPECT_EQ(sim.usedSize(), 0u);
  // The recording still holds the blank check before it, so this also shows that the check itself
  // erased nothing.
  EXPECT_EQ(countOf(sim.commands(), "e"), 1u);

  sim.clearRecording();
  r = run({"blank-check"});
  EXPECT_EQ(r.exitCode, kExitOk) << describe({"blank-check"}, r);
  EXPECT_THAT(r.err, HasSubstr("Blank: all 8192 bytes are FF"));
  EXPECT_EQ(countOf(sim.commands(), "g"), 8192u);
}

// One chip and the mode asked of it, with the bits expected in the simulator afterwards: 1, 3 and
// 7 for modes 2, 3 and 4.
struct LockCase {
  ChipKind chip;
  int mode;
  uint8_t programmed;  // lock bits the chip then holds
};

// Without this GoogleTest prints the struct as raw bytes. It is found through the argument's type,
// so it must stay in the same namespace as LockCase.
void PrintTo(const LockCase& c, std::ostream* os) {
  *os << zelmsim::chipKindName(c.chip) << " mode " << c.mode;
}

class Lock : public ::testing::TestWithParam<LockCase> {};

// Each case needs its own kind of chip, so the test starts its own adapter and passes the port
// itself. The bits are checked in the simulator as well as in the message, which tells only what
// the program read back.
TEST_P(Lock, SetsTheModeAndShowsItReadBack) {
  ScopedWorkDir dir;
  zelmsim::AdapterSim sim(GetParam().chip);
  ASSERT_TRUE(sim.start());
  const std::string mode = std::to_string(GetParam().mode);
  const CliRun r = runZelmprog({"lock", mode, "-P", sim.portName()});
  ASSERT_EQ(r.exitCode, kExitOk) << describe({"lock", mode}, r);
  EXPECT_EQ(sim.programmedLockBits(), GetParam().programmed);
  EXPECT_THAT(r.err, HasSubstr("Lock mode read back: Mode " + mode));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Lock,
    ::testing::Values(LockCase{ChipKind::AT89S51, 2, 1}, LockCase{ChipKind::AT89S52, 3, 3},
                      LockCase{ChipKind::AT89S52, 4, 7}, LockCase{ChipKind::AT89S8253, 2, 1},
                      LockCase{ChipKind::AT89S8253, 3, 3}, LockCase{ChipKind::AT89S8253, 4, 7}));

TEST_F(Commands52, LockNotTakenIsAFailure) {
  // Lock bits once programmed go only with an erase: mode 2 on a mode 4 chip stays mode 4.
  sim.setProgrammedLockBits(7);
  const CliRun r = run({"lock", "2"});
  // The command went through on the wire; what fails is the comparison with the mode read back,
  // hence the verify code.
  EXPECT_EQ(r.exitCode, kExitVerify) << describe({"lock", "2"}, r);
  EXPECT_THAT(r.err, HasSubstr("Lock mode read back is \"Mode 4\", not \"Mode 2\""));
}

// On sim: the adapter lives and dies with the zelmprog process: a fresh,
// blank chip every run.
struct SimCase {
  // Also the test's name suffix, so it must be unique and made of letters and digits. The test
  // body compares it with "Info" and "ReadAll", so renaming those cases changes what is checked.
  const char* name;
  // File names are relative: the test runs zelmprog in its work directory.
  std::vector<std::string> args;
  int exitCode;
  // A part of the expected output, looked for on standard output for Info and on standard error
  // for the others.
  const char* message;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class OnSimulatedPort : public ::testing::TestWithParam<SimCase> {};

TEST_P(OnSimulatedPort, RunsTheCommand) {
  ScopedWorkDir dir;
  // Both inputs hold the same 400 bytes and are written for every case, whether it uses them or
  // not.
  writeBytes(dir.file("fw.bin"), pattern(400));
  writeFile(dir.file("fw.hex"), toIntelHex(pattern(400)));
  CliOptions options;
  options.cwd = dir.path();
  const CliRun r = runZelmprog(GetParam().args, options);
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << describe(GetParam().args, r);
  // info's facts are data, on standard output; the other outcomes are talk.
  const std::string& shown = std::string(GetParam().name) == "Info" ? r.out : r.err;
  EXPECT_THAT(shown, HasSubstr(GetParam().message)) << describe(GetParam().args, r);
  if (std::string(GetParam().name) == "ReadAll") {
    // The chip is blank, so the whole flash of the AT89S8253, 12288 bytes, reads as FF.
    EXPECT_EQ(readBytes(dir.file("all.bin")), Bytes(12288, 0xFF));
  }
}

// No case can rely on an earlier one: VerifyBlankChip fails at 0x0000 although Write has a chip of
// the same kind. BlankCheck puts -P before the command, so options are taken on either side of it.
INSTANTIATE_TEST_SUITE_P(
    Commands, OnSimulatedPort,
    ::testing::Values(
        SimCase{"Info", {"info", "-P", "sim:89S8253"}, kExitOk, "Chip        AT89S8253"},
        SimCase{"Erase", {"erase", "-P", "sim:89S52"}, kExitOk, "Erased the AT89S52"},
        SimCase{"Lock", {"lock", "4", "-P", "sim:89S51"}, kExitOk, "read back: Mode 4"},
        SimCase{"BlankCheck", {"-P", "sim:89S52", "blank-check"}, kExitOk, "all 8192 bytes"},
        SimCase{"Write", {"write", "fw.hex", "-P", "sim:89S52"}, kExitOk, "verified"},
        SimCase{"VerifyBlankChip",
                {"verify", "fw.bin", "-P", "sim:89S52"},
                kExitVerify,
                "Verify error at 0x0000"},
        SimCase{"ReadAll",
                {"read", "all.bin", "--all", "-P", "sim:89S8253"},
                kExitOk,
                "Read 12288 bytes"},
        SimCase{"NoChip", {"info", "-P", "sim:none"}, kExitChip, "No chip found"},
        SimCase{"ChipAskedFor",
                {"write", "fw.bin", "-c", "89S51", "-P", "sim:89S52"},
                kExitChip,
                "not the AT89S51 asked for"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
