// SPDX-License-Identifier: GPL-3.0-or-later
// Job files: a station runs what its job says and nothing else.
#include "JobFileRun.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "CommandDispatch.h"
#include "ExitCode.h"
#include "FileIo.h"
#include "ImageChecksums.h"
#include "JobFile.h"
#include "Production.h"
#include "RecordsStore.h"

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "zelmprog: %s\nRun 'zelmprog --help' for usage.\n", what.c_str());
  return kExitUsage;
}

int fileError(const std::string& what) {
  std::fprintf(stderr, "zelmprog: error: %s\n", what.c_str());
  return kExitFile;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char here[PATH_MAX];
  if (!getcwd(here, sizeof here)) return path;
  return std::string(here) + "/" + path;
}

// A path given on the command line as the job file at `jobPath` must name it:
// as it stands beside a job file in the working folder, else absolute.
std::string forJob(const std::string& path, const std::string& jobPath) {
  if (path.empty() || path[0] == '/') return path;
  if (folderOf(jobPath) == ".") return path;
  return absolute(path);
}

}  // namespace

bool saveJobFile(const Invocation& inv, const std::vector<PortSpec>& ports, std::string& error) {
  Job job;
  job.image = forJob(inv.file, inv.saveJob);
  // The same SHA-256 the records and `zelmprog checksum` give for this fill.
  const ImageSha256 sum = imageFileSha256(inv.file, inv.fill);
  if (!sum.ok) {
    error = sum.error;
    return false;
  }
  job.imageSha256 = sum.hex;
  job.chip = inv.chip.empty() ? "auto" : inv.chip;
  job.lock = inv.lockMode;
  job.fill = inv.fill;
  job.verify = inv.verify;
  const SerialOptions& serial = inv.serial;
  if (serial.enabled) {
    job.serial.enabled = true;
    job.serial.start = static_cast<std::int64_t>(serial.start);
    job.serial.step = static_cast<std::int64_t>(serial.step);
    job.serial.list = forJob(serial.list, inv.saveJob);
    job.serial.address = serial.address;
    job.serial.size = serial.size;
    parseSerialFormat(serial.format, job.serial.format);
    job.serial.overwrite = serial.overwrite;
    // The job goes on with the numbers this write takes.
    job.serial.series = serialSeriesName(serial);
  }
  const std::string records = inv.records;
  job.records = isPostgresUrl(records) ? records : forJob(records, inv.saveJob);
  if (!inv.portsFrom.empty()) {
    job.portsFile = forJob(inv.portsFrom, inv.saveJob);
  } else {
    for (const PortSpec& port : ports) job.ports.push_back(port.given);
  }
  job.repeat = inv.repeat;
  job.product = inv.product;
  std::string why;
  if (!writeJobFile(inv.saveJob, job, why)) {
    error = "the job file " + shownName(inv.saveJob) + " could not be written: " + why;
    return false;
  }
  return true;
}

int runJob(const Invocation& inv) {
  const JobFileResult read = readJobFile(inv.jobFile);
  if (!read.ok) return fileError(read.error);
  const Job& job = read.job;
  const JobImageCheck image = checkJobImage(job, inv.jobFile);
  if (!image.ok) return fileError(image.error);

  const bool jobNamesPorts = !job.ports.empty() || !job.portsFile.empty();
  if (jobNamesPorts && (!inv.ports.empty() || !inv.portsFrom.empty() || inv.allPorts))
    return usage("run: the ports are fixed by the job file; they cannot be given");

  Invocation run = inv;
  run.tool = Tool::Run;
  run.command = Command::Write;
  run.file = image.path;
  run.format = ImageFormat::Auto;
  run.chip = job.chip == "auto" ? std::string() : job.chip;
  run.lockMode = job.lock;
  run.verify = job.verify;
  run.fill = job.fill;
  run.fillGiven = true;
  run.serial = SerialOptions();
  if (job.serial.enabled) {
    SerialOptions& serial = run.serial;
    serial.enabled = true;
    serial.start = static_cast<std::uint64_t>(job.serial.start);
    serial.startText = std::to_string(job.serial.start);
    serial.step = static_cast<std::uint64_t>(job.serial.step);
    serial.list = jobRelativePath(inv.jobFile, job.serial.list);
    serial.address = job.serial.address;
    serial.addressGiven = true;
    serial.size = job.serial.size;
    serial.format = serialFormatName(job.serial.format);
    serial.overwrite = job.serial.overwrite;
  }
  run.records =
      isPostgresUrl(job.records) ? job.records : jobRelativePath(inv.jobFile, job.records);
  if (jobNamesPorts) {
    run.ports = job.ports;
    run.portsFrom = jobRelativePath(inv.jobFile, job.portsFile);
  }
  run.repeat = job.repeat;
  run.product = job.product;
  return runCommand(run, &job);
}
