#include "platform/mapi/pst_provider/store_entry_id.h"

#include <algorithm>
#include <cstring>

#include "platform/mapi/mapi_guids.h"

namespace mapi::pst_provider {
namespace {
constexpr std::size_t kFlagsSize = 4;
constexpr std::size_t kHeaderSize = kFlagsSize + 16 + 16;
static_assert(sizeof(MSPST_UID_PROVIDER.ab) == 16 && std::tuple_size_v<pst::RecordKey> == 16);
}  // namespace

Bytes StoreEntryId::Encode() const {
  // Sized once and filled by copies: growing the vector by inserts makes g++'s -O3 flow
  // analysis report a false out-of-bounds access on the 4-byte flags.
  Bytes out(kHeaderSize + windowsPath.size() + 1, 0);
  std::memcpy(out.data() + kFlagsSize, MSPST_UID_PROVIDER.ab, sizeof(MSPST_UID_PROVIDER.ab));
  std::memcpy(out.data() + kFlagsSize + 16, recordKey.data(), recordKey.size());
  std::memcpy(out.data() + kHeaderSize, windowsPath.data(), windowsPath.size());
  return out;
}

std::optional<StoreEntryId> StoreEntryId::DecodeFrom(const Bytes& bytes) {
  if (bytes.size() < kHeaderSize + 1 || bytes.back() != 0) return std::nullopt;
  if (!std::equal(std::begin(MSPST_UID_PROVIDER.ab), std::end(MSPST_UID_PROVIDER.ab), bytes.begin() + kFlagsSize)) {
    return std::nullopt;
  }
  StoreEntryId id;
  std::copy(bytes.begin() + kFlagsSize + 16, bytes.begin() + kHeaderSize, id.recordKey.begin());
  id.windowsPath.assign(bytes.begin() + kHeaderSize, bytes.end() - 1);
  if (id.windowsPath.empty() || id.windowsPath.find('\0') != std::string::npos) return std::nullopt;
  return id;
}

}  // namespace mapi::pst_provider
