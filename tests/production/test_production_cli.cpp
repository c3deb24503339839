// SPDX-License-Identifier: GPL-3.0-or-later
// Production runs through the real zelmprog against the simulated adapter on
// a pseudo-terminal: checksums, the HEX fill on the wire, records of single
// boards, serial numbers, job files.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "CliTest.h"
#include "ExitCode.h"
#include "RecordsStore.h"
#include "TestHex.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Records at 0x0010 and 0x0040: 16 bytes before the first, 45 between.
const Bytes kFirst = {0x02, 0x00, 0x30};
const Bytes kSecond = {0x75, 0x81, 0x60, 0x12, 0x00, 0x50};
std::string gappedHex() {
  return hexRecord(0x0010, 0, kFirst) + hexRecord(0x0040, 0, kSecond) + hexEnd();
}
Bytes gappedImage(unsigned char fill) {
  Bytes image(0x46, fill);
  std::copy(kFirst.begin(), kFirst.end(), image.begin() + 0x10);
  std::copy(kSecond.begin(), kSecond.end(), image.begin() + 0x40);
  return image;
}

// "2027-01-03T19:56:21.724Z" as milliseconds since 1970.
std::int64_t msOf(const std::string& time) {
  tm parts{};
  const char* rest = strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!rest || *rest != '.') return -1;
  return static_cast<std::int64_t>(timegm(&parts)) * 1000 + std::atoi(rest + 1);
}

std::string crcText(const Bytes& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lX",
                crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
  return text;
}
std::string sumText(const Bytes& bytes) {
  unsigned sum = 0;
  for (unsigned char b : bytes) sum += b;
  char text[8];
  std::snprintf(text, sizeof text, "%04X", sum & 0xFFFF);
  return text;
}

std::size_t countOf(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

class ProductionCli : public CliSim {
 protected:
  // The default records file stays in the test's folder.
  CliOptions options() {
    CliOptions o;
    o.env["XDG_DATA_HOME"] = file("data");
    o.env["ZELMPROG_RECORDS"] = "";
    return o;
  }
  CliRun zelmprog(std::vector<std::string> args) { return run(std::move(args), options()); }
  // Without a port: checksum, records, stats.
  CliRun portless(const std::vector<std::string>& args) {
    CliOptions o = options();
    o.cwd = dir.path();
    return runZelmprog(args, o);
  }
};

TEST_F(ProductionCli, ChecksumPrintsZlibCrcAndByteSumOfTheImageAsProgrammed) {
  writeFile(file("fw.hex"), gappedHex());
  const Bytes bin = pattern(300);
  writeBytes(file("fw.bin"), bin);
  struct Case {
    std::vector<std::string> args;
    Bytes image;
    std::string gaps;
  };
  const std::vector<Case> cases = {
      {{"checksum", "fw.hex"}, gappedImage(0xFF), " (61 gap bytes filled with FF)"},
      {{"checksum", "--fill", "0", "fw.hex"}, gappedImage(0x00), " (61 gap bytes filled with 00)"},
      {{"checksum", "--fill", "0x5A", "fw.hex"},
       gappedImage(0x5A),
       " (61 gap bytes filled with 5A)"},
      {{"checksum", "fw.bin"}, bin, ""},
  };
  for (const Case& c : cases) {
    const CliRun r = portless(c.args);
    ASSERT_EQ(r.exitCode, kExitOk) << describe(c.args, r);
    EXPECT_THAT(r.out, HasSubstr(std::to_string(c.image.size()) + " bytes" + c.gaps + ", CRC-32 " +
                                 crcText(c.image) + ", sum " + sumText(c.image)))
        << describe(c.args, r);
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    const std::vector<nlohmann::json> lines = jsonLines(portless(json).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["crc32"], crcText(c.image));
    EXPECT_EQ(lines[0]["sum"], sumText(c.image));
  }
  EXPECT_EQ(portless({"checksum", "missing.hex"}).exitCode, kExitFile);
  EXPECT_EQ(sim.commandCount(), 0u) << "checksum sends nothing";
}

TEST_F(ProductionCli, ChecksumOverTheChipsWholeFlashHasTheUnusedBytesErased) {
  writeFile(file("fw.hex"), gappedHex());
  const auto flashOf = [](std::size_t size, unsigned char fill) {
    Bytes flash = gappedImage(fill);
    flash.resize(size, 0xFF);
    return flash;
  };
  struct Case {
    std::vector<std::string> args;
    Bytes flash;
    std::string covers;
  };
  const std::vector<Case> cases = {
      {{"checksum", "--chip", "89S52", "fw.hex"}, flashOf(8192, 0xFF), "chip flash (89S52)"},
      {{"--chip", "at89s51", "checksum", "fw.hex"}, flashOf(4096, 0xFF), "chip flash (89S51)"},
      {{"checksum", "--size", "0x800", "--fill", "0", "fw.hex"},
       flashOf(0x800, 0x00),
       "chip flash"},
  };
  for (const Case& c : cases) {
    const CliRun r = portless(c.args);
    ASSERT_EQ(r.exitCode, kExitOk) << describe(c.args, r);
    // Both: what the file gives, and what a chip programmed with it holds.
    EXPECT_THAT(r.out, HasSubstr("fw.hex: file image, 70 bytes")) << describe(c.args, r);
    EXPECT_THAT(r.out, HasSubstr("fw.hex: " + c.covers + ", " + std::to_string(c.flash.size()) +
                                 " bytes (" + std::to_string(c.flash.size() - 70) +
                                 " unused bytes FF), CRC-32 " + crcText(c.flash) + ", sum " +
                                 sumText(c.flash)))
        << describe(c.args, r);
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    const std::vector<nlohmann::json> lines = jsonLines(portless(json).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["covers"], "file image");
    EXPECT_EQ(lines[0]["flash"]["covers"], "chip flash");
    EXPECT_EQ(lines[0]["flash"]["bytes"], c.flash.size());
    EXPECT_EQ(lines[0]["flash"]["crc32"], crcText(c.flash));
    EXPECT_EQ(lines[0]["flash"]["sum"], sumText(c.flash));
  }
  // An image larger than the flash has no flash figures.
  const CliRun big = portless({"checksum", "--size", "0x40", "fw.hex"});
  EXPECT_EQ(big.exitCode, kExitFile);
  EXPECT_THAT(big.err, HasSubstr("its image of 70 bytes does not fit 64 bytes of flash"));
  EXPECT_EQ(portless({"checksum", "--size", "0x10001", "fw.hex"}).exitCode, kExitUsage);
  EXPECT_EQ(sim.commandCount(), 0u) << "checksum sends nothing";
}

TEST_F(ProductionCli, WriteSendsFFForTheGapsAndVerifiesEveryByteItWrote) {
  writeFile(file("fw.hex"), gappedHex());
  const CliRun r = zelmprog({"write", "fw.hex"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  const Bytes image = gappedImage(0xFF);
  EXPECT_THAT(r.err, HasSubstr("CRC-32 " + crcText(image) + ", sum " + sumText(image)));
  const std::vector<std::string> commands = sim.commands();
  // 16 bytes before the first record and 45 between: erased bytes sent as such.
  EXPECT_EQ(countOf(commands, "d255d"), 61u);
  EXPECT_EQ(countOf(commands, "d0d"), 2u) << "only the file's own zeros";
  EXPECT_EQ(countOf(commands, "g"), image.size()) << "write verifies every byte it wrote";
  const Bytes flash = sim.flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 0x46), image);
}

TEST_F(ProductionCli, VerifyOfAHexComparesRecordBytesOnlyAndSaysHowManyGapsItLeftOut) {
  writeFile(file("fw.hex"), gappedHex());
  // A chip written elsewhere with zeros in the gaps still holds the file.
  sim.setFlash(gappedImage(0x00));
  CliRun r = zelmprog({"verify", "fw.hex"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Verify OK: 9 bytes compared, 61 gap bytes left out"));
  // Its figures are the file's, gaps filled, and the line says so.
  EXPECT_THAT(r.err, HasSubstr(", CRC-32 " + crcText(gappedImage(0xFF)) + ", sum " +
                               sumText(gappedImage(0xFF)) + " of the file image"));
  // A chip whose gaps are erased, as a write of this file leaves it.
  sim.eraseFlash();
  sim.setFlash(kFirst, 0x10);
  sim.setFlash(kSecond, 0x40);
  sim.clearRecording();
  r = zelmprog({"verify", "fw.hex"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(countOf(sim.commands(), "g"), 0x46u) << "the flash is read up to the last record byte";
  // A record byte that differs is still found.
  Bytes wrong = gappedImage(0xFF);
  wrong[0x42] = 0x61;
  sim.setFlash(wrong);
  r = zelmprog({"verify", "fw.hex"});
  EXPECT_EQ(r.exitCode, kExitVerify);
  EXPECT_THAT(r.err, HasSubstr("0x0042"));
}

TEST_F(ProductionCli, SingleBoardsAreRecordedWithChecksumsStepsAndResult) {
  writeFile(file("fw.hex"), gappedHex());
  ASSERT_EQ(zelmprog({"write", "fw.hex", "--records", "r.sqlite"}).exitCode, kExitOk);
  ASSERT_EQ(zelmprog({"info", "--records", "r.sqlite"}).exitCode, kExitOk);
  sim.removeChip();
  EXPECT_EQ(zelmprog({"verify", "fw.hex", "--records", "r.sqlite"}).exitCode, kExitChip);

  const std::vector<nlohmann::json> records =
      jsonLines(portless({"records", "--records", "r.sqlite", "--json"}).out);
  ASSERT_EQ(records.size(), 3u);
  const nlohmann::json& w = records[0];
  EXPECT_EQ(w["command"], "write");
  EXPECT_EQ(w["port"], sim.slavePath());
  EXPECT_EQ(w["chip"], "89S52");
  EXPECT_EQ(w["signature"], "1E 52");
  EXPECT_EQ(w["file"], "fw.hex");
  EXPECT_EQ(w["image_crc32"], crcText(gappedImage(0xFF)));
  EXPECT_EQ(w["board_crc32"], crcText(gappedImage(0xFF)));
  EXPECT_EQ(w["passed"], true);
  std::vector<std::string> steps;
  for (const auto& s : w["steps"]) steps.push_back(s["name"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::string>{"erase", "write", "verify"}));
  EXPECT_EQ(records[1]["command"], "info");
  EXPECT_EQ(records[2]["passed"], false);
  EXPECT_EQ(records[2]["code"], kExitChip);
  EXPECT_EQ(records[2]["failure"], "chip");

  // stats counts programming runs unless --command says otherwise.
  std::vector<nlohmann::json> stats =
      jsonLines(portless({"stats", "--records", "r.sqlite", "--json"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["command"], "programming");
  EXPECT_EQ(stats[0]["total"], 1);
  EXPECT_EQ(stats[0]["passed"], 1);
  stats = jsonLines(portless({"stats", "--records", "r.sqlite", "--json", "--command", "all"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["total"], 3);
  EXPECT_EQ(stats[0]["passed"], 2);
  ASSERT_EQ(stats[0]["per_failure"].size(), 1u);
  EXPECT_EQ(stats[0]["per_failure"][0]["name"], "chip");
  const CliRun failed =
      portless({"records", "--records", "r.sqlite", "--result", "failed", "--csv"});
  EXPECT_EQ(std::count(failed.out.begin(), failed.out.end(), '\n'), 2) << failed.out;
  const CliRun onPort = portless(
      {"records", "--records", "r.sqlite", "--on", sim.portName(), "--from", "2000-01-01"});
  EXPECT_EQ(std::count(onPort.out.begin(), onPort.out.end(), '\n'), 4) << onPort.out;
  const CliRun none =
      portless({"records", "--records", "r.sqlite", "--to", "2000-01-01T00:00:00", "--csv"});
  EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 1) << none.out;
  EXPECT_EQ(portless({"records", "--records", "r.sqlite", "--from", "yesterday"}).exitCode,
            kExitUsage);
}

TEST_F(ProductionCli, ARecordsDatabaseThatCannotBeWrittenRefusesBeforeAnyExchange) {
  writeFile(file("fw.hex"), gappedHex());
  mkdir(file("ro").c_str(), 0555);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "fw.hex", "--records", "no/such/folder/r.sqlite"},
        std::vector<std::string>{"write", "fw.hex", "--records",
                                 "postgresql://nobody@/x?host=" + file("nosocket")},
        std::vector<std::string>{"info", "--records", file("fw.hex")}}) {
    const CliRun r = zelmprog(args);
    EXPECT_EQ(r.exitCode, kExitFile) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr("zelmprog: error: records database")) << describe(args, r);
    EXPECT_EQ(sim.commandCount(), 0u) << describe(args, r);
  }
}

TEST_F(ProductionCli, SerialWithoutRecordsUsesTheDefaultDatabaseAndSaysWhere) {
  writeFile(file("fw.hex"), gappedHex());
  const std::vector<std::string> args = {"write",         "fw.hex", "--serial",        "1234",
                                         "--serial-at",   "0x60",   "--serial-format", "bcd",
                                         "--serial-size", "3"};
  CliRun r = zelmprog(args);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  const std::string where = file("data") + "/zelmprogrammer/records.sqlite";
  EXPECT_THAT(r.err, HasSubstr("Records: " + where));
  EXPECT_THAT(r.err, HasSubstr("serial number 1234"));
  Bytes flash = sim.flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x60, flash.begin() + 0x63), (Bytes{0x00, 0x12, 0x34}));
  EXPECT_EQ(flash[0x46], 0xFF) << "the room up to the number holds the fill";

  r = zelmprog(args);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  flash = sim.flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x60, flash.begin() + 0x63), (Bytes{0x00, 0x12, 0x35}));
  const std::vector<nlohmann::json> records = jsonLines(portless({"records", "--json"}).out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["number"], 1235);
  EXPECT_EQ(records[1]["serial_state"], "used");
}

TEST_F(ProductionCli, SerialOverRecordBytesOrPastTheChipIsRefusedBeforeAnyExchange) {
  writeFile(file("fw.hex"), gappedHex());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "fw.hex", "--serial", "1", "--serial-at", "0x40"},
        std::vector<std::string>{"write", "fw.hex", "--chip", "89S52", "--serial", "1",
                                 "--serial-at", "0x1FFE"}}) {
    const CliRun r = zelmprog(args);
    EXPECT_EQ(r.exitCode, kExitFile) << describe(args, r);
    EXPECT_EQ(sim.commandCount(), 0u) << describe(args, r);
  }
  const CliRun over =
      zelmprog({"write", "fw.hex", "--serial", "7", "--serial-at", "0x40", "--serial-overwrite"});
  EXPECT_EQ(over.exitCode, kExitOk) << over.err;
  EXPECT_EQ(zelmprog({"verify", "fw.hex", "--serial", "1", "--serial-at", "0"}).exitCode,
            kExitUsage);
  EXPECT_EQ(zelmprog({"write", "fw.hex", "--serial", "1"}).exitCode, kExitUsage);
}

TEST_F(ProductionCli, SaveJobThenRunDoesTheSameWireWork_AChangedImageIsRefused) {
  writeFile(file("fw.hex"), gappedHex());
  CliRun r = zelmprog({"write", "fw.hex", "--save-job", "job.toml", "--records", "r.sqlite",
                       "--fill", "0xAA", "--lock", "2"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  const std::vector<std::string> first = sim.commands();
  const std::string job = readFile(file("job.toml"));
  EXPECT_THAT(job, HasSubstr("fw.hex"));

  // The job names the port it was saved with.
  sim.clearRecording();
  sim.eraseFlash();
  sim.setProgrammedLockBits(0);
  CliOptions o = options();
  o.cwd = dir.path();
  r = runZelmprog({"run", "job.toml"}, o);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(sim.commands(), first);
  const std::vector<nlohmann::json> records =
      jsonLines(portless({"records", "--records", "r.sqlite", "--json"}).out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["command"], "run job.toml");
  // One SHA-256 of the image: the job's, the records' and checksum's for that fill.
  const std::vector<nlohmann::json> sums =
      jsonLines(portless({"checksum", "--fill", "0xAA", "fw.hex", "--json"}).out);
  ASSERT_EQ(sums.size(), 1u);
  const std::string sha = sums[0]["sha256"];
  EXPECT_THAT(job, HasSubstr("image_sha256 = '" + sha + "'"));
  EXPECT_EQ(records[0]["image_sha256"], sha);
  EXPECT_EQ(records[1]["image_sha256"], sha);

  // Fixed settings are the job's.
  r = runZelmprog({"run", "job.toml", "--chip", "89S51"}, o);
  EXPECT_EQ(r.exitCode, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("--chip is fixed by the job file"));

  // The same image written out again (a blank line more) is still the job's;
  // another byte is not.
  writeFile(file("fw.hex"), gappedHex() + "\n");
  r = runZelmprog({"run", "job.toml"}, o);
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  sim.clearRecording();
  writeFile(file("fw.hex"),
            hexRecord(0x0010, 0, {0x02, 0x00, 0x31}) + hexRecord(0x0040, 0, kSecond) + hexEnd());
  r = runZelmprog({"run", "job.toml"}, o);
  EXPECT_EQ(r.exitCode, kExitFile);
  EXPECT_THAT(r.err, HasSubstr("is not the job's: its SHA-256 is"));
  EXPECT_THAT(r.err, HasSubstr(", the job fixes "));
  EXPECT_EQ(sim.commandCount(), 0u);
}

}  // namespace

namespace {

TEST_F(ProductionCli, ARunOfASavedJobGoesOnWithTheNumbersOfTheWriteThatSavedIt) {
  writeFile(file("fw.hex"), gappedHex());
  CliRun r = zelmprog({"write", "fw.hex", "--serial", "41", "--serial-at", "0x80", "--serial-size",
                       "1", "--records", "r.sqlite", "--save-job", "job.toml"});
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(sim.flash()[0x80], 41);
  CliOptions o = options();
  o.cwd = dir.path();
  r = runZelmprog({"run", "job.toml"}, o);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_EQ(sim.flash()[0x80], 42) << "the job's series is the write's";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "job.toml", "--serial", "5"},
        std::vector<std::string>{"run", "job.toml", "--serial-at", "0x10"},
        std::vector<std::string>{"run", "job.toml", "--records", "other.sqlite"},
        std::vector<std::string>{"run", "job.toml", "-P", "sim:89S52"}}) {
    r = runZelmprog(args, o);
    EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
    EXPECT_THAT(r.err, HasSubstr("fixed by the job file")) << describe(args, r);
  }
}

TEST_F(ProductionCli, NumbersAsUsersReadThem_TheWholeRangeTheSizeHolds) {
  writeBytes(file("fw.bin"), pattern(64));
  // 8 bytes: past what the records hold is a usage error naming the largest.
  CliRun r = zelmprog({"write", "fw.bin", "--serial", "18446744073709551615", "--serial-size", "8",
                       "--serial-at", "0x80", "--records", "r.sqlite"});
  EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the records hold serial numbers up to 9223372036854775807"));
  EXPECT_EQ(sim.commandCount(), 0u);
  const std::vector<std::string> largest = {
      "write", "fw.bin",      "--serial", "9223372036854775807", "--serial-size",
      "8",     "--serial-at", "0x80",     "--records",           "r.sqlite"};
  r = zelmprog(largest);
  ASSERT_EQ(r.exitCode, kExitOk) << r.err;
  EXPECT_THAT(r.err, HasSubstr("serial number 9223372036854775807"));
  r = zelmprog(largest);
  EXPECT_EQ(r.exitCode, kExitFile);
  EXPECT_THAT(r.err, HasSubstr("is used up: its last number is 9223372036854775807 (the records "
                               "hold no larger number)"));
  // One byte: the next number that does not fit is said.
  const std::vector<std::string> oneByte = {"write",         "fw.bin",  "--serial",    "255",
                                            "--serial-size", "1",       "--serial-at", "0x90",
                                            "--records",     "r.sqlite"};
  ASSERT_EQ(zelmprog(oneByte).exitCode, kExitOk);
  r = zelmprog(oneByte);
  EXPECT_THAT(r.err, HasSubstr("is used up: its last number is 255 (a number above it does not "
                               "fit 1 byte as le)"));
  // The CSV's number is the number written, and says whether it was reused.
  const CliRun csv = portless({"records", "--records", "r.sqlite", "--csv"});
  EXPECT_THAT(csv.out, HasSubstr(",from 9223372036854775807 step 1,9223372036854775807,"));
  EXPECT_THAT(csv.out, HasSubstr(",started,serial_reused\n"));
}

TEST_F(ProductionCli, ASeriesWhoseStoredSettingsDifferIsRefusedOnceBeforeAnyBoard) {
  writeBytes(file("fw.bin"), pattern(64));
  ASSERT_EQ(zelmprog({"write", "fw.bin", "--serial", "5", "--serial-step", "9", "--serial-at",
                      "0x80", "--records", "r.sqlite", "--save-job", "job.toml"})
                .exitCode,
            kExitOk);
  // The job's series named as free text, with another start.
  std::string job = readFile(file("job.toml"));
  job.replace(job.find("start = 5"), 9, "start = 1000");
  job.replace(job.find("step = 9"), 8, "step = 1");
  writeFile(file("job.toml"), job);
  const std::size_t before = sim.commandCount();
  CliOptions o = options();
  o.cwd = dir.path();
  const CliRun r = runZelmprog({"run", "job.toml"}, o);
  EXPECT_EQ(r.exitCode, kExitFile) << r.err;
  EXPECT_THAT(r.err, HasSubstr("serial series 'from 5 step 9' runs from 5 in steps of 9 in the "
                               "records, not from 1000 in steps of 1"));
  EXPECT_EQ(sim.commandCount(), before) << "no board was touched";
}

TEST_F(ProductionCli, APostgresPasswordStaysOutOfTheCommandLineAndTheJobFile) {
  writeBytes(file("fw.bin"), pattern(64));
  const CliRun r =
      zelmprog({"write", "fw.bin", "--records", "postgresql://line:Hunter2pw@db.example/records"});
  EXPECT_EQ(r.exitCode, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("leave the password out of the URL"));
  EXPECT_THAT(r.err, Not(HasSubstr("Hunter2pw")));
  EXPECT_EQ(zelmprog({"write", "fw.bin", "--records", ""}).exitCode, kExitUsage);
  writeFile(file("job.toml"),
            "image = 'fw.bin'\nrecords = 'POSTGRESQL://line@db/records?password=Hunter2pw'\n");
  CliOptions o = options();
  o.cwd = dir.path();
  const CliRun job = runZelmprog({"run", "job.toml"}, o);
  EXPECT_EQ(job.exitCode, kExitFile);
  EXPECT_THAT(job.err, HasSubstr("holds a password"));
  EXPECT_THAT(job.err, Not(HasSubstr("Hunter2pw")));
  EXPECT_EQ(sim.commandCount(), 0u);
}

}  // namespace

// Records and stats only read: nothing is made, and no name means nothing.
TEST_F(ProductionCli, RecordsAndStatsOnlyRead_AMisspeltOrEmptyNameIsAnError) {
  for (const char* tool : {"records", "stats"}) {
    SCOPED_TRACE(tool);
    const CliRun r = portless({tool, "--records", "recrods.sqlite"});
    EXPECT_EQ(r.exitCode, kExitFile) << r.err;
    EXPECT_THAT(r.err, HasSubstr("records database recrods.sqlite: no such records database"));
    EXPECT_FALSE(fileExists(file("recrods.sqlite")));
    // Without --records, the default file is not made either.
    const CliRun d = portless({tool});
    EXPECT_EQ(d.exitCode, kExitFile) << d.err;
    EXPECT_THAT(d.err, HasSubstr("no such records database"));
    EXPECT_FALSE(fileExists(file("data/zelmprogrammer/records.sqlite")));
  }
  // A script's unset variable is not the default database.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"records", "--records", ""},
        std::vector<std::string>{"stats", "--records="},
        std::vector<std::string>{"write", "fw.hex", "--records", ""}}) {
    const CliRun r = args[0] == "write" ? zelmprog(args) : portless(args);
    EXPECT_EQ(r.exitCode, kExitUsage) << describe(args, r);
    // (CLI11 itself already refuses "--records=" as a missing value.)
    EXPECT_THAT(r.err, HasSubstr(args[1] == "--records=" ? "--records: 1 required DB missing"
                                                         : "--records: an empty name names no "
                                                           "database"))
        << describe(args, r);
  }
  EXPECT_EQ(sim.commandCount(), 0u);
}

TEST_F(ProductionCli, FromAndToTakeTheToolsOwnTimesAndOffsets_RefuseDaysThatAreNot) {
  // 2027-01-03T19:56:21.724Z, a millisecond either side, and a leap day.
  const std::int64_t t = 1799006181724, leap = 1835438400000;
  {
    OpenedStore made = openRecordsStore(file("r.sqlite"));
    ASSERT_TRUE(made) << made.error;
    for (std::int64_t ms : {t - 1, t, t + 1, leap}) {
      BoardRecord r;
      r.timeMs = ms;
      r.command = "write";
      r.passed = true;
      ASSERT_TRUE(made.store->writeRecord(r, nullptr));
    }
  }
  struct Case {
    std::string from, to;
    int records;
  };
  const std::vector<Case> cases = {
      {"2027-01-03T19:56:21.724Z", "2027-01-03T19:56:21.725Z", 1},
      {"2027-01-03T20:56:21.724+01:00", "2027-01-03T20:56:21.725+0100", 1},
      {"2027-01-03 14:56:21.724-05:00", "2027-01-03t19:56:21.7250z", 1},
      {"2027-01-03T19:56:21.723", "2027-01-03T19:56:21.726", 3},
      {"2027-01-03T19:56:22", "", 1},
      {"2027-01-03", "2027-01-04", 3},
      {"2028-02-29", "2028-03-01T00:00+00", 1},
      {"", "2027-01-03T19:56", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"records", "--records", "r.sqlite", "--csv"};
    if (!c.from.empty()) args.insert(args.end(), {"--from", c.from});
    if (!c.to.empty()) args.insert(args.end(), {"--to", c.to});
    const CliRun r = portless(args);
    EXPECT_EQ(r.exitCode, kExitOk) << describe(args, r);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.records + 1) << describe(args, r);
  }
  for (const char* bad :
       {"2027-02-30", "2027-02-29", "2027-04-31", "2027-13-01", "2027-00-10", "2027-01-03T24:00",
        "2027-01-03T19:60", "2027-01-03T19:56:61", "2027-01-03T19:56:21.724+24:00",
        "2027-01-03T19:56:21.", "2027-1-3", "yesterday", "2027-01-03T19:56:21.724Zulu"}) {
    const CliRun r = portless({"stats", "--records", "r.sqlite", "--from", bad});
    EXPECT_EQ(r.exitCode, kExitUsage) << bad << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("--from: '") + bad + "'")) << r.err;
  }
  EXPECT_THAT(portless({"records", "--records", "r.sqlite", "--to", "2027-02-30"}).err,
              HasSubstr("2027-02-30 is no day of the calendar (month 2 has 28 days)"));
}

// What a record tells: when the board ended, what of its image reached it,
// a stop as a stop; the table shows it all, --result takes its words.
TEST_F(ProductionCli, ARecordSaysWhenItsBoardEndedAndWhatReachedIt) {
  const Bytes image = pattern(160);
  writeBytes(file("fw.bin"), image);
  // At the wire's pace, so that the board's end is well after its start.
  sim.setPaced(true);
  const std::int64_t before = nowUtcMs();
  ASSERT_EQ(zelmprog({"write", "fw.bin", "--records", "r.sqlite"}).exitCode, kExitOk);
  const std::int64_t after = nowUtcMs();
  sim.setPaced(false);
  ASSERT_EQ(zelmprog({"info", "--records", "r.sqlite"}).exitCode, kExitOk);
  // Muted at the 51st byte: 50 bytes went to the board (0x0000 to 0x0031).
  sim.muteAfter(6 + 5 + 50);
  const CliRun muted = zelmprog({"write", "fw.bin", "--records", "r.sqlite", "--json"});
  ASSERT_EQ(muted.exitCode, kExitAdapter) << muted.err;
  EXPECT_THAT(muted.err, HasSubstr("Programming stopped at 0x0032"));
  const std::vector<nlohmann::json> events = jsonLines(muted.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["bytes"], 50) << muted.out;
  sim.clearFaults();

  // A stop in the middle of a write.
  sim.setPaced(true);
  sim.clearRecording();
  CliProcess process;
  CliOptions o = options();
  o.cwd = dir.path();
  ASSERT_TRUE(process.start({"write", "fw.bin", "--records", "r.sqlite", "-P", sim.portName()}, o));
  ASSERT_TRUE(sim.waitForCommands(6 + 5 + 40, 60000));
  process.signal(SIGINT);
  const CliRun stopped = process.wait();
  ASSERT_EQ(stopped.exitCode, kExitStopped) << stopped.err;
  sim.setPaced(false);

  const std::vector<nlohmann::json> records =
      jsonLines(portless({"records", "--records", "r.sqlite", "--json"}).out);
  ASSERT_EQ(records.size(), 4u);
  const nlohmann::json &passed = records[0], &info = records[1], &failed = records[2],
                       &stop = records[3];
  // The time is the board's end: after every step of it.
  std::int64_t stepsMs = 0;
  for (const auto& s : passed["steps"]) stepsMs += s["ms"].get<std::int64_t>();
  ASSERT_GT(stepsMs, 200);
  const std::int64_t endMs = msOf(passed["time"]);
  EXPECT_GE(endMs - before, stepsMs - 50) << "the record has the board's start, not its end";
  EXPECT_LE(endMs, after);
  EXPECT_EQ(passed["board_crc32"], crcText(image));
  EXPECT_EQ(passed["bytes"], 160);
  EXPECT_EQ(passed["result"], "passed");
  EXPECT_TRUE(info["board_crc32"].is_null()) << info;
  EXPECT_TRUE(failed["board_crc32"].is_null()) << failed;
  EXPECT_EQ(failed["bytes"], 50);
  EXPECT_EQ(failed["failure"], "write");
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(stop["failure"], "stopped");
  EXPECT_EQ(stop["result"], "stopped");
  EXPECT_TRUE(stop["board_crc32"].is_null()) << stop;
  EXPECT_GE(stop["bytes"].get<int>(), 40);
  EXPECT_LT(stop["bytes"].get<int>(), 160);

  // --result takes the table's words, in either case.
  const auto count = [&](const std::string& result) {
    const CliRun r = portless({"records", "--records", "r.sqlite", "--csv", "--result", result});
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    return std::count(r.out.begin(), r.out.end(), '\n') - 1;
  };
  EXPECT_EQ(count("passed"), 2);
  EXPECT_EQ(count("OK"), 2);
  EXPECT_EQ(count("FAILED"), 2);
  EXPECT_EQ(count("stopped"), 1);
  EXPECT_EQ(portless({"records", "--records", "r.sqlite", "--result", "good"}).exitCode,
            kExitUsage);
  const CliRun table = portless({"records", "--records", "r.sqlite"});
  EXPECT_THAT(table.out, HasSubstr("Command"));
  EXPECT_THAT(table.out, HasSubstr("Bytes"));
  EXPECT_THAT(table.out, HasSubstr("stopped"));
  // stats of the run: programming runs only, the stop as its own kind.
  const std::vector<nlohmann::json> stats =
      jsonLines(portless({"stats", "--records", "r.sqlite", "--json"}).out);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["total"], 3);
  EXPECT_EQ(stats[0]["passed"], 1);
  std::vector<std::string> kinds;
  for (const auto& g : stats[0]["per_failure"]) kinds.push_back(g["name"]);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"stopped", "write"}));
}
