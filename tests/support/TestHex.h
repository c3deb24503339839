// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTHEX_H
#define TESTHEX_H

#include <string>
#include <utility>
#include <vector>

// Intel HEX written by the tests and the benchmarks themselves, independent
// of the product's writer, so that the reader is held against a second
// opinion. Lines end in "\n".

// One record (":" count address type data checksum) of `type` at `address`.
std::string hexRecord(unsigned address, unsigned type, const std::vector<unsigned char>& data);

// The end-of-file record, ":00000001FF".
std::string hexEnd();

// `bytes` from `address` on, sixteen bytes a record, then the end record.
std::string hexOf(const std::vector<unsigned char>& bytes, unsigned address = 0);

// Each (address, bytes) pair in sixteen-byte records, then the end record.
std::string hexOf(const std::vector<std::pair<unsigned, std::vector<unsigned char>>>& blocks);

#endif
