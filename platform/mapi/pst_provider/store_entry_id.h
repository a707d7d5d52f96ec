// The entry identifier of a PST store (PR_ENTRYID of the store, kept in the provider's profile
// section): it names this provider and the file, so it is the same for the same file and
// differs between files.
//
// Layout: 4 flag bytes (0), PR_MDB_PROVIDER of PST stores (16 bytes), the store's record key
// (16 bytes), the file's Windows path as UTF-8 text ending in a NUL.
#pragma once

#include <optional>
#include <string>

#include "platform/mapi/prop_value.h"
#include "pst/messaging/entry_id.h"

namespace mapi::pst_provider {

struct StoreEntryId {
  pst::RecordKey recordKey{};
  std::string windowsPath;

  Bytes Encode() const;
  // nullopt when bytes are not a PST store identifier of this layout.
  static std::optional<StoreEntryId> DecodeFrom(const Bytes& bytes);
};

}  // namespace mapi::pst_provider
