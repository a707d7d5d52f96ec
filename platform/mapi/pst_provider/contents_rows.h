// The rows of a folder's contents table. They are read from the folder's contents table
// context, which holds per message its node id (the row id) and a few of its properties, so a
// contents table opens no message: each row holds PR_ENTRYID and PR_INSTANCE_KEY (from the
// node id), the index's PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS (and
// PR_HASATTACH from them), PR_MESSAGE_CLASS and PR_SUBJECT when stored as Unicode text in the
// index's heap. Any other column is the message's own: CompleteContentsRow gives the row in
// full, as a row made by opening the message, for the table to fetch on demand.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/table.h"
#include "pst/messaging/folder.h"

namespace mapi::pst_provider {

// The rows of folder's contents table (associated: its associated contents table), in the
// index's row order. Any failure to read the index (missing or damaged) is returned: the
// caller then opens the messages instead (ContentsRowsOfMessages).
// Fault point "PstService::ContentsIndex" (tests): the index reads as damaged.
pst::Result<std::vector<TableRow>> ContentsRowsFromIndex(StoreContext& context, pst::Folder& folder, bool associated);

// The full row of message nid of folder folderNid: its small properties (those not kept in
// subnodes), its identifiers and PR_INSTANCE_KEY. REQUIRES: the file's mutex is held.
pst::Result<TableRow> ContentsRowOfMessage(StoreContext& context, std::uint32_t nid, std::uint32_t folderNid);

// The full rows of the messages nids (the contents of a folder whose index cannot be read).
// REQUIRES: the file's mutex is held.
pst::Result<std::vector<TableRow>> ContentsRowsOfMessages(StoreContext& context, const std::vector<pst::Nid>& nids,
                                                          std::uint32_t folderNid);

// The node id a contents row names (from its PR_INSTANCE_KEY); 0 when it names none.
std::uint32_t NidOfContentsRow(const TableRow& row);

// The instance key of a row of object nid.
PropValue InstanceKeyOf(std::uint32_t nid);

}  // namespace mapi::pst_provider
