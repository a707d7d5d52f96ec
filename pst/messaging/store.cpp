/*
 * Opens the message store node and copies the wanted values of its property context into fields,
 * so the plain accessors need no further reads; optional values that are absent stay empty.
 */
#include "pst/messaging/store.h"

#include <algorithm>

#include "pst/ltp/ltp_errors.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"

namespace pst {
namespace {

// A value that is absent and one that does not decode both give nullopt, so a bad folder id does
// not stop the store from opening.
std::optional<EntryId> EntryIdOf(PropertyContext& pc, std::uint16_t id) {
  const auto bytes = BinaryOf(pc, id);
  if (!bytes) return std::nullopt;
  auto eid = EntryId::DecodeFrom(*bytes);
  if (!eid.ok()) return std::nullopt;
  return *eid;
}

}  // namespace

Result<MessageStore> MessageStore::Open(NodeDatabase& db) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, db.OpenNode(kNidMessageStore));
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::shared_ptr<Node>(std::move(node))));
  MessageStore store(std::move(pc));
  const auto key = BinaryOf(store._pc, PropIdOf(tags::PR_RECORD_KEY));
  // The length is tested before the copy below, which writes as many bytes as the value has into a
  // fixed array.
  if (!key || key->size() != 16) {
    return CorruptAt(kNidMessageStore, "the message store has no 16-byte record key");
  }
  std::copy(key->begin(), key->end(), store._record_key.begin());
  store._display_name = TextOf(store._pc, PropIdOf(tags::PR_DISPLAY_NAME)).value_or("");
  if (const auto password = Int32Of(store._pc, PropIdOf(tags::PR_PST_PASSWORD))) {
    store._password = static_cast<std::uint32_t>(*password);
  }
  store._ipm_subtree = EntryIdOf(store._pc, PropIdOf(tags::PR_IPM_SUBTREE_ENTRYID));
  store._wastebasket = EntryIdOf(store._pc, PropIdOf(tags::PR_IPM_WASTEBASKET_ENTRYID));
  store._finder = EntryIdOf(store._pc, PropIdOf(tags::PR_FINDER_ENTRYID));
  return store;
}

}  // namespace pst
