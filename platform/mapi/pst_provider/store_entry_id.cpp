#include "platform/mapi/pst_provider/store_entry_id.h"

#include <algorithm>

#include "platform/mapi/mapi_guids.h"

namespace mapi::pst_provider {
namespace {
constexpr std::size_t kFlagsSize = 4;
constexpr std::size_t kHeaderSize = kFlagsSize + 16 + 16;
}  // namespace

Bytes StoreEntryId::Encode() const {
  Bytes out(kFlagsSize, 0);
  out.insert(out.end(), std::begin(MSPST_UID_PROVIDER.ab), std::end(MSPST_UID_PROVIDER.ab));
  out.insert(out.end(), recordKey.begin(), recordKey.end());
  out.insert(out.end(), windowsPath.begin(), windowsPath.end());
  out.push_back(0);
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
