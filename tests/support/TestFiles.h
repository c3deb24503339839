// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTFILES_H
#define TESTFILES_H

#include <string>
#include <vector>

// A fresh temporary directory that becomes the working directory (where
// "log.txt", "config.cfg" and "tempDump" live) for the life of the object,
// then is removed with what it holds. For tests and benchmarks alike.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  // False when no directory could be made (the work then happens in /tmp).
  bool ok() const { return made; }
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
  std::string previous;
  bool made = false;
};

std::string readFile(const std::string& path);
std::vector<unsigned char> readBytes(const std::string& path);
bool fileExists(const std::string& path);
// False when the file could not be written whole.
bool writeFile(const std::string& path, const std::string& content);
bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// The lines of log.txt in the working directory, without their CR LF.
std::vector<std::string> logLines();
// The messages of log.txt: each line with its "dd-mm-yyyy hh:mm:ss >>> " stamp removed.
std::vector<std::string> logMessages();
// The names in `dir` but "." and "..", sorted: what an operation left behind,
// temporary files included.
std::vector<std::string> directoryEntries(const std::string& dir);
// Number of open descriptors of this process.
int openDescriptorCount();

#endif
