// SPDX-License-Identifier: GPL-3.0-or-later
#include "SupervisorPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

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

}  // namespace

std::string supervisorHash(const std::string& password, int iterations) {
  std::vector<unsigned char> salt(16), key;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  if (!derive(password, salt, iterations, key)) return {};
  return kSupervisorHashPrefix + std::to_string(iterations) + "$" + hex(salt.data(), salt.size()) +
         "$" + hex(key.data(), key.size());
}

bool supervisorPasswordMatches(const std::string& password, const std::string& stored) {
  if (stored.rfind(kSupervisorHashPrefix, 0) != 0) return false;
  const std::string rest = stored.substr(sizeof kSupervisorHashPrefix - 1);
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
