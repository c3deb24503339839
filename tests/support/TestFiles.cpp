// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

ScopedWorkDir::ScopedWorkDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) previous = cwd;
  char pattern[] = "/tmp/zelmtest-XXXXXX";
  const char* name = mkdtemp(pattern);
  made = name != nullptr;
  dir = made ? name : "/tmp";
  if (chdir(dir.c_str()) != 0) std::perror("chdir");
}

ScopedWorkDir::~ScopedWorkDir() {
  if (!previous.empty() && chdir(previous.c_str()) != 0) std::perror("chdir");
  const std::string command = "rm -rf '" + dir + "'";
  if (dir.rfind("/tmp/zelmtest-", 0) == 0 && std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<unsigned char> readBytes(const std::string& path) {
  const std::string s = readFile(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> logLines() {
  const std::string text = readFile("log.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  for (const std::string& line : logLines()) {
    // "05-03-2012 14:03:07 >>> " is 24 characters.
    if (line.size() >= 24 && line.compare(19, 5, " >>> ") == 0)
      out.push_back(line.substr(24));
    else
      out.push_back(line);
  }
  return out;
}

int openDescriptorCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the directory stream itself
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
