#include "pst/ndb/crc.h"

#include <isa-l/crc.h>

namespace pst {

// The library's gzip CRC is the same reflected polynomial with the register inverted before
// and after; inverting the seed and the result gives the plain update this format uses.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  if (size == 0) return crc;
  return ~crc32_gzip_refl(~crc, data, static_cast<std::uint64_t>(size));
}

}  // namespace pst
