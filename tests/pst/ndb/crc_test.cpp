// The block and page checksum: the reflected CRC-32 of polynomial 0xEDB88320 from a register of
// 0 with no final inversion, checked against a bit-at-a-time reference for the lengths and
// alignments where a word-wide or vector implementation changes its path, and chained updates.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/crc.h"

namespace pst {
namespace {

std::uint32_t Reference(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(Crc32, KnownValue) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0x2DFD2D88u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(8192 + 64);
  std::uint32_t x = 0x9E3779B9u;
  for (std::uint8_t& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (const std::size_t size : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                                 471, 516, 1000, 4096, 8176, 8192}) {
    for (const std::size_t offset : {0, 1, 3, 8, 13}) {
      SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
      EXPECT_EQ(Crc32(data.data() + offset, size), Reference(data.data() + offset, size));
    }
  }
  // An update continues from the value of the bytes before it.
  const std::uint32_t first = Crc32(data.data(), 100);
  EXPECT_EQ(Crc32(data.data() + 100, 5000, first), Reference(data.data(), 5100));
}

}  // namespace
}  // namespace pst
