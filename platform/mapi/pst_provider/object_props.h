// The MAPI properties of the store's objects: what is stored in their property contexts plus
// what MAPI computes for them (identifiers, object type, counts, PR_HASATTACH, access).
// REQUIRES: the caller holds the open file's mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "pst/messaging/attachment.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace mapi::pst_provider {

// The node B-tree parent of nid (a folder's parent folder, a message's folder); the root
// folder is its own parent. 0 when nid is not in the node B-tree.
std::uint32_t ParentOf(StoreContext& context, std::uint32_t nid);

// A folder: PR_ENTRYID, PR_PARENT_ENTRYID, PR_RECORD_KEY, PR_STORE_*, PR_OBJECT_TYPE,
// PR_FOLDER_TYPE, PR_CONTENT_COUNT, PR_ASSOC_CONTENT_COUNT and PR_SUBFOLDERS from its tables.
// With leftInFile, the binary values kept in subnodes are not read (see
// ReadPropertiesLeavingBinaries): their tags are added to it.
pst::Result<std::vector<PropValue>> FolderProps(StoreContext& context, pst::Folder& folder, ValueSizes sizes,
                                                std::vector<ULONG>* leftInFile = nullptr);

// A message of a folder (parentNid non-zero) or embedded in an attachment (parentNid 0:
// no entry identifiers): PR_HASATTACH from PR_MESSAGE_FLAGS, PR_OBJECT_TYPE, access.
std::vector<PropValue> MessageProps(StoreContext& context, pst::Message& message, std::uint32_t parentNid,
                                    ValueSizes sizes);

// Sorts the tags a DeleteProps call names: returns the identifiers of the stored properties to
// delete, and adds to *problems each tag that names a computed property (MAPI_E_COMPUTED) or
// none of props (MAPI_E_NOT_FOUND), with its index in tags.
std::vector<std::uint16_t> DeletablePropIds(const SPropTagArray& tags, const std::vector<PropValue>& props,
                                            bool (*isComputed)(ULONG id), std::vector<SPropProblem>* problems);

// An attachment: its stored properties, PR_ATTACH_NUM and PR_OBJECT_TYPE.
std::vector<PropValue> AttachProps(StoreContext& context, pst::Attachment& attachment, std::uint32_t codePage,
                                   ULONG attachNum, ValueSizes sizes);

}  // namespace mapi::pst_provider
