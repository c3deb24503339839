// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationOperator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FileIo.h"
#include "RecordsStore.h"

std::string stationConfigPath() {
  const std::string records = defaultRecordsPath();
  return records.substr(0, records.rfind('/') + 1) + "station.conf";
}

bool readSupervisorHash(std::string& hash, std::string& error) {
  hash.clear();
  const std::string path = stationConfigPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string text;
  if (!readWholeFile(path, 1 << 16, text, error)) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::string key = "supervisor";
    if (line.rfind(key, 0) != 0) continue;
    const std::size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 <= q1) continue;
    hash = line.substr(q1 + 1, q2 - q1 - 1);
  }
  if (!hash.empty() && hash.rfind(kSupervisorHashPrefix, 0) != 0) {
    error = path + ": the supervisor line holds no pbkdf2-sha256 hash";
    hash.clear();
    return false;
  }
  return true;
}

bool makeStationFolder(const std::string& folder, std::string& error) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "Could not make " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return true;
}

bool writeSupervisorHash(const std::string& hash, std::string& error) {
  const std::string path = stationConfigPath();
  if (!makeStationFolder(path.substr(0, path.rfind('/')), error)) return false;
  const std::string text =
      "# The station's supervisor password, as a PBKDF2-HMAC-SHA256 hash\n"
      "supervisor = \"" +
      hash + "\"\n";
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "Could not write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    error = "Could not write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}
