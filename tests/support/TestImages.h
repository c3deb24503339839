// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTIMAGES_H
#define TESTIMAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Flash images for tests and benchmarks, the same for the same arguments.

// Bytes that differ from their neighbours, none of them 0xFF (the erased
// value), so that "b" counts them all and a byte left unwritten shows.
std::vector<unsigned char> pattern(std::size_t size, unsigned seed = 5);

// `size` bytes from a fixed seed, 0xFF among them: what a real image holds.
std::vector<unsigned char> randomBytes(std::size_t size, uint32_t seed);

#endif
