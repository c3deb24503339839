// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JOBFILE_H
#define JOBFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SerialNumber.h"

// The serial number settings of a job: numbers from start in steps, or the
// values of a list file, written at `address` in `size` bytes.
struct JobSerial {
  bool enabled = false;
  std::int64_t start = 1;
  std::int64_t step = 1;
  // A list file instead of start and step (relative to the job file).
  std::string list;
  std::size_t address = 0;
  unsigned size = 4;
  SerialFormat format = SerialFormat::Le;
  bool overwrite = false;
  // The series' name in the records; empty: the job file's name.
  std::string series;
  bool operator==(const JobSerial& o) const;
};

// What a job file fixes for `zelmprog run`. Paths are as written in the file:
// relative ones count from the job file's folder (jobRelativePath).
struct Job {
  std::string image;
  std::string imageSha256;
  std::string chip = "auto";  // "auto", "89S51", "89S52" or "89S8253"
  int lock = 0;               // 0: none; else the mode (2, 3 or 4) after a good verify
  unsigned fill = 0xFF;
  bool verify = true;
  JobSerial serial;
  std::string records;  // an SQLite file or a postgresql:// URL; empty: the default
  // The product whose serial values never repeat; empty: the whole database.
  std::string product;
  std::vector<std::string> ports;
  std::string portsFile;
  bool repeat = false;
  bool operator==(const Job& o) const;
};

struct JobFileResult {
  bool ok = false;
  Job job;
  // "job.toml line 7: key 'fill': must be a byte, 0 to 255 (found 300)".
  std::string error;
};
// `name` is the file's name in messages.
JobFileResult parseJob(const std::string& text, const std::string& name);
JobFileResult readJobFile(const std::string& path);

// The job as TOML, parseJob's input format.
std::string jobToToml(const Job& job);
// Writes the job file (for --save-job) in one step: the name holds the old
// file or the new one, never half a file. False with the reason in `error`.
bool writeJobFile(const std::string& path, const Job& job, std::string& error);

// `path` as written in the job file at `jobPath`.
std::string jobRelativePath(const std::string& jobPath, const std::string& path);

// The image file on disk against the job's SHA-256; a file that differs is
// refused naming both hashes.
struct JobImageCheck {
  bool ok = false;
  std::string path;    // the image, relative paths resolved
  std::string sha256;  // of the file on disk, when it could be read
  std::string error;
};
JobImageCheck checkJobImage(const Job& job, const std::string& jobPath);

#endif
