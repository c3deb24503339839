// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "ActivityLog.h"
#include "FileIo.h"

namespace {

struct NamedFile {
  const char* role;  // "the input file", ...
  std::string path;
};

// The files besides the logs, each with what it is to the command.
std::vector<NamedFile> otherFiles(const Invocation& inv) {
  std::vector<NamedFile> files;
  if (inv.command == Command::Write || inv.command == Command::Verify)
    files.push_back({"the input file", inv.file});
  if (inv.command == Command::Read) files.push_back({"the output file of read", inv.file});
  return files;
}

// "--log run.log is also the input file": writing one would destroy the other.
bool clash(const std::string& option, const std::string& path, const std::vector<NamedFile>& others,
           std::string& error) {
  for (const NamedFile& other : others) {
    if (!sameFile(path, other.path)) continue;
    error = option + " " + shownName(path) + " is also " + other.role + "; give each its own file";
    return true;
  }
  return false;
}

// Once per log: the run goes on without the entries that could not be written.
void reportLogFailure(const std::string& path, int err) {
  std::fprintf(stderr, "zelmprog: warning: the log %s could not be written: %s; the run goes on\n",
               shownName(path).c_str(), std::strerror(err));
}

bool openLog(const std::string& path, std::string& error) {
  mode_t kind = 0;
  const int err = openAppendedLog(path, &kind);
  setLogFailureHandler(reportLogFailure);
  if (err == 0) return true;
  error = "Could not open log file " + shownName(path) + ": " +
          (err == EINVAL ? std::string("it is ") + fileKindText(kind) + ", not a regular file"
                         : std::string(std::strerror(err)));
  return false;
}

}  // namespace

bool prepareCommandFiles(const Invocation& inv, std::string& error) {
  std::vector<NamedFile> others = otherFiles(inv);
  if (!inv.reportFile.empty()) {
    if (clash("--report", inv.reportFile, others, error)) return false;
    if (!inv.logFile.empty() &&
        clash("--report", inv.reportFile, {{"the log file", inv.logFile}}, error))
      return false;
    others.push_back({"the report file", inv.reportFile});
  }
  if (inv.logFile.empty()) return true;
  if (clash("--log", inv.logFile, others, error)) return false;
  return openLog(inv.logFile, error);
}

bool prepareBoardLogs(const Invocation& inv, const std::vector<std::string>& logs,
                      std::string& error) {
  std::vector<NamedFile> others = otherFiles(inv);
  if (!inv.reportFile.empty()) others.push_back({"the report file", inv.reportFile});
  for (const std::string& log : logs)
    if (clash("--log-dir file", log, others, error) || !openLog(log, error)) return false;
  return true;
}
