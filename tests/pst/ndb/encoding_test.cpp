// Block encodings: the word-at-a-time substitution must give, at every length and alignment, the
// byte a one-byte call gives, and decoding must undo encoding.
#include "pst/ndb/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace pst {
namespace {

// The parameter is a copy, changed in place and returned. A one-byte call cannot fill a word,
// which makes it the reference for the longer calls below.
std::uint8_t EncodedByte(std::uint8_t b) {
  EncodeBlockData(Encoding::kPermute, 0, &b, 1);
  return b;
}

TEST(Encoding, PermuteMapsKnownBytesBothWays) {
  EXPECT_EQ(EncodedByte(0x00), 0x41);
  EXPECT_EQ(EncodedByte(0xFF), 0x3D);
  std::uint8_t b = 0x41;
  DecodeBlockData(Encoding::kPermute, 0, &b, 1);
  EXPECT_EQ(b, 0x00);
}

TEST(Encoding, PermuteIsABijection) {
  std::vector<bool> seen(256, false);
  // Each input marks its output. If two inputs shared an output, at most 255 slots would be
  // marked, and some byte could not be decoded.
  for (int b = 0; b < 256; ++b) seen[EncodedByte(static_cast<std::uint8_t>(b))] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(Encoding, EveryLengthAndAlignmentMatchesTheByteMapping) {
  std::vector<std::uint8_t> source(300);
  // Counts up from 7 and wraps after 255, so the 300 bytes hold every byte value.
  std::iota(source.begin(), source.end(), std::uint8_t{7});
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // Sizes sit on and around multiples of 8. The largest still fits at the last offset: 7 + 291 =
    // 298 of 300.
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 256u, 291u}) {
      std::vector<std::uint8_t> data = source;
      EncodeBlockData(Encoding::kPermute, 0, data.data() + offset, size);
      // Checks the whole buffer, since a word-wide write could spill over either end of the range.
      for (std::size_t i = 0; i < data.size(); ++i) {
        const bool inside = i >= offset && i < offset + size;
        ASSERT_EQ(data[i], inside ? EncodedByte(source[i]) : source[i]) << "offset " << offset << " size " << size;
      }
      DecodeBlockData(Encoding::kPermute, 0, data.data() + offset, size);
      ASSERT_EQ(data, source) << "offset " << offset << " size " << size;
    }
  }
}

TEST(Encoding, NoneLeavesTheBytes) {
  // Nine bytes make one full word and one byte left over.
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto before = data;
  DecodeBlockData(Encoding::kNone, 0, data.data(), data.size());
  EncodeBlockData(Encoding::kNone, 0, data.data(), data.size());
  EXPECT_EQ(data, before);
}

}  // namespace
}  // namespace pst
