// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef IMAGECHECKSUMS_H
#define IMAGECHECKSUMS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What identifies an image as it is programmed, fill included: the CRC-32 of
// zlib's crc32 (IEEE), the programmers' byte sum (bytes added modulo
// 0x10000) and the SHA-256.
struct ImageChecksums {
  bool ok = false;
  std::uint32_t crc32 = 0;
  std::uint16_t byteSum = 0;
  std::array<unsigned char, 32> sha256{};
  std::size_t size = 0;
  // Why the SHA-256 could not be had, when !ok.
  std::string error;

  // "1A2B3C4D", eight upper-case hex digits.
  std::string crc32Text() const;
  // "0F3A", four upper-case hex digits.
  std::string byteSumText() const;
  // 64 lower-case hex digits, as sha256sum prints them.
  std::string sha256Text() const;
  // "CRC-32 1A2B3C4D, sum 0F3A, SHA-256 9f86...": one line for text output.
  std::string text() const;
};

ImageChecksums imageChecksums(const unsigned char* bytes, std::size_t size);
inline ImageChecksums imageChecksums(const std::vector<unsigned char>& bytes) {
  return imageChecksums(bytes.data(), bytes.size());
}

// The figures over a chip's whole flash programmed with `image`: the image,
// then 0xFF (erased) up to the flash's size, as device programmers give a
// buffer's checksum. The size is `size` when not 0, else the flash of the
// chip `chip` ("89S52"); neither: size 0, nothing to give.
struct FlashChecksums {
  std::size_t size = 0;
  std::size_t unused = 0;  // bytes beyond the image
  std::string chip;        // the chip whose flash it is, "" for --size
  ImageChecksums sums;
  // "chip flash (89S52)", "chip flash".
  std::string covers() const { return chip.empty() ? "chip flash" : "chip flash (" + chip + ")"; }
};
// Sets `error` (naming `file`) when the image does not fit the flash.
FlashChecksums flashChecksums(const std::vector<unsigned char>& image, const std::string& chip,
                              std::size_t size, const std::string& file, std::string& error);

// The CRC-32 alone (a board's image with its serial number differs from the
// file's only there).
std::uint32_t imageCrc32(const unsigned char* bytes, std::size_t size);

// SHA-256 of a file's bytes as 64 lower-case hex digits, or the reason in
// `error`: "Could not read fw.hex: No such file or directory".
struct FileSha256 {
  bool ok = false;
  std::string hex;
  std::string error;
};
FileSha256 fileSha256(const std::string& path);

// The SHA-256 that names an image, one definition for the job file's
// image_sha256, the records' image_sha256 and `zelmprog checksum`: over the
// image as it is programmed, a HEX file's gaps (and the room before its
// first record) holding `fill`; for a binary file, its bytes (what sha256sum
// prints). `fileHex` is sha256sum's of the file itself, for job files saved
// before the definition was one. The error names the file.
struct ImageSha256 {
  bool ok = false;
  std::string hex;
  std::string fileHex;
  std::string error;
};
ImageSha256 imageFileSha256(const std::string& path, unsigned fill);

#endif
