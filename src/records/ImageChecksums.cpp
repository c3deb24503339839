// SPDX-License-Identifier: GPL-3.0-or-later
// Image checksums from the system's libraries: zlib's crc32, libcrypto's SHA-256.
#include "ImageChecksums.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>

#include "ChipTable.h"
#include "FileIo.h"
#include "HexReader.h"
#include "ImageFile.h"
#include "ImageFill.h"

namespace {

// Larger than any image or HEX file these chips take, small enough that a
// wrong name cannot fill the memory.
constexpr std::size_t kMaxHashedFile = 256u << 20;

std::string hexDigits(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

bool sha256(const unsigned char* bytes, std::size_t size, std::array<unsigned char, 32>& out) {
  unsigned int length = 0;
  static const unsigned char nothing = 0;
  return EVP_Digest(size ? bytes : &nothing, size, out.data(), &length, EVP_sha256(), nullptr) ==
             1 &&
         length == out.size();
}

}  // namespace

std::uint32_t imageCrc32(const unsigned char* bytes, std::size_t size) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  if (size) crc = crc32_z(crc, bytes, size);
  return static_cast<std::uint32_t>(crc);
}

ImageChecksums imageChecksums(const unsigned char* bytes, std::size_t size) {
  ImageChecksums sums;
  sums.size = size;
  sums.crc32 = imageCrc32(bytes, size);
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
  sums.byteSum = static_cast<std::uint16_t>(sum & 0xFFFF);
  sums.ok = sha256(bytes, size, sums.sha256);
  if (!sums.ok) sums.error = "SHA-256 not available from libcrypto";
  return sums;
}

std::string ImageChecksums::crc32Text() const {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc32));
  return text;
}

std::string ImageChecksums::byteSumText() const {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(byteSum));
  return text;
}

std::string ImageChecksums::sha256Text() const { return hexDigits(sha256.data(), sha256.size()); }

std::string ImageChecksums::text() const {
  return "CRC-32 " + crc32Text() + ", sum " + byteSumText() + ", SHA-256 " + sha256Text();
}

FlashChecksums flashChecksums(const std::vector<unsigned char>& image, const std::string& chip,
                              std::size_t size, const std::string& file, std::string& error) {
  FlashChecksums flash;
  const ChipRow* row = size || chip.empty() ? nullptr : chipByName(chip);
  if (row) flash.chip = row->name;
  flash.size = size ? size : row ? row->flashSize : 0;
  if (flash.size == 0 || !error.empty()) return flash;
  if (image.size() > flash.size) {
    error = shownName(file) + ": its image of " + std::to_string(image.size()) +
            " bytes does not fit " + std::to_string(flash.size) + " bytes of flash" +
            (row ? std::string(" (") + row->name + ")" : "");
    return flash;
  }
  std::vector<unsigned char> bytes = image;
  bytes.resize(flash.size, 0xFF);
  flash.unused = flash.size - image.size();
  flash.sums = imageChecksums(bytes);
  return flash;
}

FileSha256 fileSha256(const std::string& path) {
  FileSha256 result;
  std::string bytes;
  if (!readWholeFile(path, kMaxHashedFile, bytes, result.error)) return result;
  std::array<unsigned char, 32> digest{};
  if (!sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest)) {
    result.error = "SHA-256 not available from libcrypto";
    return result;
  }
  result.ok = true;
  result.hex = hexDigits(digest.data(), digest.size());
  return result;
}

ImageSha256 imageFileSha256(const std::string& path, unsigned fill) {
  ImageSha256 result;
  const FileSha256 file = fileSha256(path);
  if (!file.ok) {
    result.error = file.error;
    return result;
  }
  result.fileHex = file.hex;
  const LoadedImage loaded = loadImage(pathFromBytes(path));
  if (!loaded) {
    result.error = std::string(loaded.error.utf8_str());
    return result;
  }
  std::vector<unsigned char> image = loaded.bytes;
  if (loaded.wasHex) {
    // The loader's image keeps zeros in the gaps; the programmed one holds the fill.
    std::string text;
    if (!readWholeFile(path, kMaxHexFileSize, text, result.error)) return result;
    const HexImage hex = parseIntelHex(text.data(), text.size());
    if (!hex.ok) {
      result.error = "HEX error in " + shownName(path) + " " + hex.error;
      return result;
    }
    image = fillHexImage(hex, static_cast<unsigned char>(fill)).bytes;
  }
  const ImageChecksums sums = imageChecksums(image);
  if (!sums.ok) {
    result.error = sums.error;
    return result;
  }
  result.ok = true;
  result.hex = sums.sha256Text();
  return result;
}
