// The project's HEX converter as a command: bench_hex2bin IN.hex OUT.bin
// (parseIntelHex, the reader behind the load job, and one write of the image).
#include <cstdio>
#include <cstring>
#include <vector>

#include "HexReader.h"

int main(int argc, char** argv) {
  // Loading alone, for the benchmark's note on process start-up.
  if (argc == 2 && std::strcmp(argv[1], "--load-only") == 0) return 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.hex OUT.bin\n", argv[0]);
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> text;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    text.insert(text.end(), buffer, buffer + n);
  std::fclose(in);

  const HexImage image = parseIntelHex(text.data(), text.size());
  if (!image.ok) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.error.c_str());
    return 1;
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written =
      std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) == image.bytes.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
