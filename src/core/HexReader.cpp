#include "HexReader.h"

// Placeholder until the HEX reader lands.
HexImage parseIntelHex(const char*, std::size_t, const std::function<void(std::size_t)>&) {
  return HexImage();
}
