// The checksum of PST headers, pages and blocks: reflected CRC-32 (polynomial 0xEDB88320),
// initial value 0 and no final inversion (checked on files Outlook wrote).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pst {

// Whether stored checksums are compared. The fuzzing build (which defines the conventional
// FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) computes but does not enforce them, so mutated
// inputs reach the structures behind the checksums; every other build enforces them.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr bool kEnforceChecksums = false;
#else
inline constexpr bool kEnforceChecksums = true;
#endif

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace pst
