// SPDX-License-Identifier: GPL-3.0-or-later
#include "StationOperator.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ProductionFiles.h"
#include "RecordsStore.h"

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

bool unhex(const std::string& text, std::vector<unsigned char>& bytes) {
  if (text.size() % 2 != 0 || text.empty()) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      value = value * 16 + d;
    }
    bytes.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

bool derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            std::vector<unsigned char>& out) {
  out.assign(32, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

const char kPrefix[] = "pbkdf2-sha256$";

}  // namespace

std::string supervisorHash(const std::string& password, int iterations) {
  std::vector<unsigned char> salt(16), key;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  if (!derive(password, salt, iterations, key)) return {};
  return kPrefix + std::to_string(iterations) + "$" + hex(salt.data(), salt.size()) + "$" +
         hex(key.data(), key.size());
}

bool supervisorPasswordMatches(const std::string& password, const std::string& stored) {
  if (stored.rfind(kPrefix, 0) != 0) return false;
  const std::string rest = stored.substr(sizeof kPrefix - 1);
  const std::size_t a = rest.find('$'), b = rest.find('$', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  const std::string count = rest.substr(0, a);
  if (count.empty() || count.size() > 8 ||
      count.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int iterations = std::stoi(count);
  std::vector<unsigned char> salt, want, got;
  if (iterations < 1000 || !unhex(rest.substr(a + 1, b - a - 1), salt) ||
      !unhex(rest.substr(b + 1), want) || want.size() != 32)
    return false;
  if (!derive(password, salt, iterations, got)) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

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
  if (!hash.empty() && hash.rfind(kPrefix, 0) != 0) {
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
