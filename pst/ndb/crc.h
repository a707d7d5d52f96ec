// The checksum of PST headers, pages and blocks: reflected CRC-32 (polynomial 0xEDB88320),
// initial value 0 and no final inversion (checked on files Outlook wrote).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pst {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace pst
