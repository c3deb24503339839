// SPDX-License-Identifier: GPL-3.0-or-later
// The project's HEX converter as a command: bench_hex2bin IN.hex OUT.bin.
// The load job's path without its log and gauge: the file read as a regular
// file, parseIntelHex, and the image put in place whole (AtomicFile), so an
// existing OUT.bin stays until the new one is complete.
#include <cstdio>
#include <cstring>
#include <string>

#include "FileIo.h"
#include "HexReader.h"
#include "ImageFile.h"

int main(int argc, char** argv) {
  // Loading alone, for the benchmark's note on process start-up.
  if (argc == 2 && std::strcmp(argv[1], "--load-only") == 0) return 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.hex OUT.bin\n", argv[0]);
    return 2;
  }
  std::string text;
  int err = readRegularFileBytes(argv[1], text, kMaxHexFileSize);
  if (err != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(err));
    return 1;
  }
  const HexImage image = parseIntelHex(text.data(), text.size());
  if (!image.ok) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.error.c_str());
    return 1;
  }
  AtomicFile out;
  err = out.open(argv[2]);
  if (err == 0) err = out.write(image.bytes.data(), image.bytes.size());
  if (err == 0) err = out.commit();
  if (err != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(err));
    return 1;
  }
  return 0;
}
