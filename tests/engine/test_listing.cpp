// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileListing.h"

namespace {

std::string listingOf(const std::vector<unsigned char>& bytes) {
  return std::string(hexListing(bytes.data(), bytes.size()).utf8_str());
}

// 0x00, 0x01, ... so every byte shows where it sits.
std::vector<unsigned char> counting(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

struct ListingCase {
  const char* name;
  std::size_t size;
  const char* expected;
};

class HexListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(HexListingTest, RowsOfTenUnderOffsetLabels) {
  EXPECT_EQ(GetParam().expected, listingOf(counting(GetParam().size)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HexListingTest,
    testing::Values(ListingCase{"empty", 0, "\n0x00  :"},
                    ListingCase{"oneRow", 10, "\n0x00  :00 01 02 03 04 05 06 07 08 09 \n0x0a  : "},
                    ListingCase{"partLastRow", 25,
                                "\n0x00  :00 01 02 03 04 05 06 07 08 09 "
                                "\n0x0a  : 0A 0B 0C 0D 0E 0F 10 11 12 13 "
                                "\n0x14  : 14 15 16 17 18 "}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

TEST(HexListing, OffsetsPastFFGetThreeDigits) {
  const std::string listing = listingOf(counting(300));
  EXPECT_NE(std::string::npos, listing.find("\n0xfa  : FA FB FC FD FE FF 00 01 02 03 \n0x104  : "));
  EXPECT_EQ("\n0x122  : 22 23 24 25 26 27 28 29 2A 2B \n0x12c  : ",
            listing.substr(listing.size() - 50));
  // Three characters per byte, an 8-character first label, then 30 labels
  // of 9 (up to 0xfa) or 10 characters.
  EXPECT_EQ(8u + 300 * 3 + 25 * 9 + 5 * 10, listing.size());
}

TEST(HexListing, UpperCaseDigitsEachFollowedByABlank) {
  EXPECT_EQ("\n0x00  :3A FF 00 ", listingOf({0x3A, 0xFF, 0x00}));
}

}  // namespace
