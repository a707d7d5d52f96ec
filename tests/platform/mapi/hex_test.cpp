/*
 * Checks the conversions between bytes and hexadecimal text, first for plain byte arrays and then
 * for the names of profile values and sections. HexFromBin writes upper case and FBinFromHex
 * accepts nothing else, while the profile names are written in lower case and read in either.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/mapi_util.h"

namespace {

struct HexCase {
  std::vector<BYTE> bytes;
  std::string text;
};

class HexFromBinTest : public testing::TestWithParam<HexCase> {};

TEST_P(HexFromBinTest, WritesTwoUpperCaseDigitsPerByteAndReadsThemBack) {
  const HexCase& c = GetParam();
  // Two digits per byte and the terminator. The filling of x makes a missing terminator show, also
  // for the empty input.
  std::vector<char> text(c.bytes.size() * 2 + 1, 'x');
  std::vector<BYTE> bytes = c.bytes;
  HexFromBin(bytes.data(), static_cast<int>(bytes.size()), text.data());
  EXPECT_STREQ(text.data(), c.text.c_str());

  // One byte more than needed, with a mark that must survive the conversion.
  std::vector<BYTE> back(c.bytes.size() + 1, 0xEE);
  EXPECT_EQ(FBinFromHex(c.text.c_str(), back.data()), TRUE);
  EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + static_cast<long>(c.bytes.size())), c.bytes);
  EXPECT_EQ(back.back(), 0xEE) << "wrote past strlen/2 bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexFromBinTest,
    testing::Values(HexCase{{}, ""}, HexCase{{0x00}, "00"}, HexCase{{0x0A, 0x0B}, "0A0B"},
                    HexCase{{0xFF, 0x10, 0xab}, "FF10AB"},
                    HexCase{{0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01, 0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E,
                             0x00, 0x00},
                            "4E495441F9BFB80100AA0037D96E0000"}));

struct BadHexCase {
  const char* text;
};

class FBinFromHexRejects : public testing::TestWithParam<BadHexCase> {};

TEST_P(FBinFromHexRejects, OddLengthOrNonHexCharacter) {
  BYTE out[16] = {};
  EXPECT_EQ(FBinFromHex(GetParam().text, out), FALSE);
}

// "0" and "ABC" fail by their odd length. The others have an even length, so a character must be
// the reason, in "0a" the lower-case digit.
INSTANTIATE_TEST_SUITE_P(Cases, FBinFromHexRejects,
                         testing::Values(BadHexCase{"0"}, BadHexCase{"ABC"}, BadHexCase{"0G"}, BadHexCase{"G0"},
                                         BadHexCase{"0a"}, BadHexCase{"  "}, BadHexCase{"00-1"},
                                         BadHexCase{"0x00"}));

TEST(FBinFromHex, NullTextIsRejected) {
  BYTE out[1];
  EXPECT_EQ(FBinFromHex(nullptr, out), FALSE);
}

}  // namespace

#include "platform/mapi/profile_registry.h"

namespace {

TEST(ProfileRegistryNames, ValueNamesAreTypeThenIdentifier) {
  // The halves of the tag change places: 0x3001001E has identifier 3001 and type 001E, which gives
  // "001e3001".
  EXPECT_EQ(mapi::PropValueName(0x3001001E), "001e3001");
  EXPECT_EQ(mapi::PropValueName(0x6700001E), "001e6700");
  EXPECT_EQ(mapi::PropValueName(0x0FFF0102), "01020fff");
  EXPECT_EQ(mapi::PropTagFromValueName("001f3001"), 0x3001001Fu);
  EXPECT_EQ(mapi::PropTagFromValueName("01020FFF"), 0x0FFF0102u);
  // Seven digits are too few, and in the next line the eighth character is not a digit.
  EXPECT_FALSE(mapi::PropTagFromValueName("001e300"));
  EXPECT_FALSE(mapi::PropTagFromValueName("001e300g"));
  const MAPIUID uid = {{0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01, 0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E, 0x00, 0x0F}};
  // The 16 bytes become 32 digits in their order in memory.
  EXPECT_EQ(mapi::SectionKeyName(uid), "4e495441f9bfb80100aa0037d96e000f");
  auto back = mapi::SectionUidFromKeyName("4E495441F9BFB80100AA0037D96E000F");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == uid);
  // A name shorter than 32 digits gives no identifier.
  EXPECT_FALSE(mapi::SectionUidFromKeyName("4e49"));
}

}  // namespace
