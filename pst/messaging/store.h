// The message store object (node 0x21): the store's record key (which every entry identifier
// of this file carries), its display name, its password checksum and the entry identifiers of
// its special folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pst/ltp/property_context.h"
#include "pst/messaging/entry_id.h"
#include "pst/ndb/node_database.h"

namespace pst {

inline constexpr Nid kNidMessageStore = 0x21;

class MessageStore {
 public:
  // Reads the store's property context. kCorrupt when it lacks a 16-byte record key.
  static Result<MessageStore> Open(NodeDatabase& db);

  const RecordKey& record_key() const { return _record_key; }
  const std::string& display_name() const { return _display_name; }
  // PR_PST_PASSWORD: the CRC of the password; nullopt or 0 when the store has none.
  std::optional<std::uint32_t> password_checksum() const { return _password; }
  bool password_protected() const { return _password.value_or(0) != 0; }
  // PR_IPM_SUBTREE_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_FINDER_ENTRYID.
  const std::optional<EntryId>& ipm_subtree() const { return _ipm_subtree; }
  const std::optional<EntryId>& wastebasket() const { return _wastebasket; }
  const std::optional<EntryId>& finder() const { return _finder; }

  PropertyContext& properties() { return _pc; }

 private:
  explicit MessageStore(PropertyContext pc) : _pc(std::move(pc)) {}

  PropertyContext _pc;
  RecordKey _record_key{};
  std::string _display_name;
  std::optional<std::uint32_t> _password;
  std::optional<EntryId> _ipm_subtree;
  std::optional<EntryId> _wastebasket;
  std::optional<EntryId> _finder;
};

}  // namespace pst
