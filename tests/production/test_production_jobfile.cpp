// SPDX-License-Identifier: GPL-3.0-or-later
// Job files: write then parse gives the same job; bad input names the file,
// line and key; an image that differs from the job's SHA-256 is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageChecksums.h"
#include "JobFile.h"
#include "TestFiles.h"

namespace {

Job fullJob() {
  Job job;
  job.image = "fw/blink.hex";
  job.imageSha256 = std::string(64, 'a');
  job.chip = "89S52";
  job.lock = 3;
  job.fill = 0x5A;
  job.records = "postgresql://line1@db.example/records";
  job.ports = {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_A1-if00-port0"};
  job.repeat = true;
  job.serial.enabled = true;
  job.serial.start = 100000;
  job.serial.step = 2;
  job.serial.address = 0x1FF0;
  job.serial.size = 4;
  job.serial.format = SerialFormat::Bcd;
  job.serial.overwrite = true;
  job.serial.series = "blink \"v2\"";
  return job;
}

}  // namespace

TEST(ProductionJobFile, WrittenThenParsedGivesTheSameJob) {
  ScopedWorkDir work;
  Job listJob = fullJob();
  listJob.serial.list = "serials.txt";
  listJob.ports.clear();
  listJob.portsFile = "ports.txt";
  listJob.lock = 0;
  listJob.verify = false;
  Job plain;
  plain.image = "a.bin";
  plain.imageSha256 = std::string(64, '0');
  for (const Job& job : {fullJob(), listJob, plain}) {
    SCOPED_TRACE(jobToToml(job));
    const std::string path = work.file("job.toml");
    std::string error;
    ASSERT_TRUE(writeJobFile(path, job, error)) << error;
    const JobFileResult back = readJobFile(path);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(back.job == job);
    EXPECT_EQ(jobToToml(back.job), jobToToml(job));
  }
  // Bytes are written as hex numbers a person reads as such.
  EXPECT_NE(jobToToml(fullJob()).find("fill = 0x5A"), std::string::npos) << jobToToml(fullJob());
  EXPECT_NE(jobToToml(fullJob()).find("at = 0x1FF0"), std::string::npos);
}

TEST(ProductionJobFile, AHandWrittenJob) {
  const JobFileResult r = parseJob(
      "# line 3\n"
      "image = \"blink.hex\"\n"
      "image_sha256 = \"" +
          std::string(64, 'F') +
          "\"\n"
          "chip = \"at89s8253\"\n"
          "[serial]\n"
          "start = 5\n"
          "at = 0x0FFC\n"
          "format = \"BE\"\n",
      "job.toml");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.job.chip, "89S8253");
  EXPECT_EQ(r.job.imageSha256, std::string(64, 'f'));
  EXPECT_EQ(r.job.fill, 0xFFu);
  EXPECT_TRUE(r.job.verify);
  EXPECT_EQ(r.job.lock, 0);
  EXPECT_TRUE(r.job.serial.enabled);
  EXPECT_EQ(r.job.serial.address, 0x0FFCu);
  EXPECT_EQ(r.job.serial.size, 4u);
  EXPECT_EQ(r.job.serial.step, 1);
  EXPECT_EQ(r.job.serial.format, SerialFormat::Be);
}

TEST(ProductionJobFile, BadInputNamesFileLineAndKey) {
  const std::string head = "image = \"a.hex\"\nimage_sha256 = \"" + std::string(64, 'a') + "\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + "fill = 300\n", "job.toml line 3: key 'fill': must be a byte, 0 to 255 (found 300)"},
      {head + "fill = \"FF\"\n",
       "job.toml line 3: key 'fill': must be a whole number, a byte, 0 to 255"},
      {head + "chip = \"89C51\"\n",
       "job.toml line 3: key 'chip': unknown chip '89C51' (auto, 89S51, 89S52 or 89S8253)"},
      {head + "lock = 1\n", "job.toml line 3: key 'lock': must be 2, 3 or 4 (found 1)"},
      {head + "verfy = true\n", "job.toml line 3: key 'verfy': unknown key"},
      {head + "verify = 1\n", "job.toml line 3: key 'verify': must be true or false"},
      // As --lock excludes --no-verify: the lock would silently be skipped.
      {head + "lock = 3\nverify = false\n",
       "job.toml line 4: key 'verify': must be true when the job locks (lock = 3): a board is "
       "locked only after a good verify"},
      {head + "verify = false\nlock = 4\n",
       "job.toml line 3: key 'verify': must be true when the job locks (lock = 4): a board is "
       "locked only after a good verify"},
      {head + "ports = [\"a\"]\nports_file = \"p\"\n",
       "job.toml line 4: key 'ports_file': a job names its ports or a ports file, not both"},
      {head + "\n[serial]\nstart = 1\nat = 0x10\nsize = 9\n",
       "job.toml line 7: key 'serial.size': must be 1 to 8 bytes (found 9)"},
      {head + "[serial]\nstart = 1\nat = 0\nformat = \"octal\"\n",
       "job.toml line 6: key 'serial.format': must be le, be, bcd or ascii (found 'octal')"},
      {head + "[serial]\nstart = 300\nat = 0\nsize = 1\n",
       "job.toml line 4: key 'serial.start': serial number 300 does not fit 1 byte as le (at most "
       "255)"},
      {head + "[serial]\nstart = 1\n", "job.toml: key 'serial.at' is missing"},
      {head + "[serial]\nat = 1\n", "job.toml: key 'serial.start' is missing"},
      {head + "[serial]\nat = 1\nstart = 1\nlist = \"s.txt\"\n",
       "job.toml line 6: key 'serial.list': a job takes its numbers from start or a list, not "
       "both"},
      {"image_sha256 = \"" + std::string(64, 'a') + "\"\n", "job.toml: key 'image' is missing"},
      {"image = \"a.hex\"\n", "job.toml: key 'image_sha256' is missing"},
      {"image = \"a.hex\"\nimage_sha256 = \"abc\"\n",
       "job.toml line 2: key 'image_sha256': must be 64 hex digits (found 'abc')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JobFileResult r = parseJob(c.text, "job.toml");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // A syntax error: toml++'s own description, with the line.
  const JobFileResult syntax = parseJob(head + "fill = = 1\n", "job.toml");
  EXPECT_FALSE(syntax.ok);
  EXPECT_EQ(syntax.error.rfind("job.toml line 3: ", 0), 0u) << syntax.error;
  EXPECT_EQ(syntax.error.find('\n'), std::string::npos) << syntax.error;
}

TEST(ProductionJobFile, AChangedImageIsRefusedNamingBothHashes) {
  ScopedWorkDir work;
  writeFile(work.file("fw.hex"), ":0100000055AA\n:00000001FF\n");
  const ImageSha256 sum = imageFileSha256(work.file("fw.hex"), 0xFF);
  ASSERT_TRUE(sum.ok) << sum.error;
  EXPECT_EQ(sum.hex, imageChecksums(std::vector<unsigned char>{0x55}).sha256Text());
  Job job;
  job.image = "fw.hex";
  job.imageSha256 = sum.hex;
  const std::string jobPath = work.file("job.toml");
  std::string error;
  ASSERT_TRUE(writeJobFile(jobPath, job, error)) << error;
  const JobFileResult read = readJobFile(jobPath);
  ASSERT_TRUE(read.ok) << read.error;

  JobImageCheck check = checkJobImage(read.job, jobPath);
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.path, work.file("fw.hex"));

  // The same image in another HEX layout (CR LF, lower case) is the job's image.
  writeFile(work.file("fw.hex"), ":0100000055aa\r\n:00000001ff\r\n");
  check = checkJobImage(read.job, jobPath);
  EXPECT_TRUE(check.ok) << check.error;

  writeFile(work.file("fw.hex"), ":0100000056A9\n:00000001FF\n");
  // Both hashes as the records and `zelmprog checksum` give them: over the image.
  const std::string changed = imageChecksums(std::vector<unsigned char>{0x56}).sha256Text();
  check = checkJobImage(read.job, jobPath);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error, "Image " + work.file("fw.hex") + " is not the job's: its SHA-256 is " +
                             changed + ", the job fixes " + sum.hex);

  unlink(work.file("fw.hex").c_str());
  check = checkJobImage(read.job, jobPath);
  EXPECT_EQ(check.error, "Could not read " + work.file("fw.hex") + ": No such file or directory");
}

TEST(ProductionJobFile, TheImageHashIsThatOfTheImageAsProgrammedFillIncluded) {
  ScopedWorkDir work;
  // One byte at 0x0002: two bytes of fill before it.
  writeFile(work.file("gap.hex"), ":01000200AA53\n:00000001FF\n");
  const ImageSha256 ff = imageFileSha256(work.file("gap.hex"), 0xFF);
  const ImageSha256 zero = imageFileSha256(work.file("gap.hex"), 0x00);
  ASSERT_TRUE(ff.ok && zero.ok) << ff.error << zero.error;
  EXPECT_EQ(ff.hex, imageChecksums(std::vector<unsigned char>{0xFF, 0xFF, 0xAA}).sha256Text());
  EXPECT_EQ(zero.hex, imageChecksums(std::vector<unsigned char>{0x00, 0x00, 0xAA}).sha256Text());
  EXPECT_EQ(ff.fileHex, fileSha256(work.file("gap.hex")).hex);
  // A job saved before the definition was one holds the file's own hash: still its image.
  Job job;
  job.image = "gap.hex";
  job.imageSha256 = ff.fileHex;
  EXPECT_TRUE(checkJobImage(job, work.file("job.toml")).ok);
  job.imageSha256 = zero.hex;
  EXPECT_FALSE(checkJobImage(job, work.file("job.toml")).ok) << "the fill is part of the image";
  // A binary image's hash is sha256sum's.
  writeBytes(work.file("fw.bin"), {1, 2, 3});
  EXPECT_EQ(imageFileSha256(work.file("fw.bin"), 0xFF).hex, fileSha256(work.file("fw.bin")).hex);
}

TEST(ProductionJobFile, UnwritableOrUnreadableJobFile) {
  ScopedWorkDir work;
  std::string error;
  EXPECT_FALSE(writeJobFile(work.file("no/such/folder/job.toml"), fullJob(), error));
  EXPECT_EQ(error.rfind("Could not write " + work.file("no/such/folder/job.toml") + ": ", 0), 0u)
      << error;
  EXPECT_EQ(readJobFile(work.file("none.toml")).error,
            "Could not read " + work.file("none.toml") + ": No such file or directory");
}
