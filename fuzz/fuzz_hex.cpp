// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any byte string through the Intel HEX reader. A result
// must be either an image that keeps the reader's promises or a message that
// names a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HexReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t lastReport = 0;
  const HexImage image =
      parseIntelHex(reinterpret_cast<const char*>(data), size, [&](std::size_t consumed) {
        if (consumed < lastReport || consumed > size) std::abort();
        lastReport = consumed;
      });
  if (image.ok) {
    if (image.bytes.size() > kMaxImageSize) std::abort();
    if (!image.bytes.empty() && image.adressHigh != static_cast<long>(image.bytes.size()) - 1)
      std::abort();
    if (!image.bytes.empty() && image.programSize == 0) std::abort();
  } else if (image.error.rfind("line ", 0) != 0) {
    std::abort();
  }
  return 0;
}
