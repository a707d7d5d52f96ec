// The column sets of the tables a new file and its new objects get, as a new file made by the
// mail client holds them: folder hierarchy, contents and associated contents tables, message
// recipient and attachment tables, and the store-wide tables (search contents, receive folders,
// outgoing queue and the search-related ones). Tags are given for Unicode files; 8-bit files
// store the text columns as PT_STRING8 (see ColumnsFor).
#pragma once

#include <vector>

#include "pst/ltp/prop_types.h"
#include "pst/ndb/node_database.h"

namespace pst {

// Node ids of the table templates of every file.
inline constexpr Nid kNidHierarchyTemplate = 0x60D;
inline constexpr Nid kNidContentsTemplate = 0x60E;
inline constexpr Nid kNidAssocContentsTemplate = 0x60F;
inline constexpr Nid kNidSearchContentsTemplate = 0x610;
inline constexpr Nid kNidReceiveFolderTable = 0x62B;
inline constexpr Nid kNidOutgoingQueueTable = 0x64C;
inline constexpr Nid kNidAttachmentTemplate = 0x671;
inline constexpr Nid kNidRecipientTemplate = 0x692;
inline constexpr Nid kNidSearchTable6B6 = 0x6B6;
inline constexpr Nid kNidSearchTable6D7 = 0x6D7;
inline constexpr Nid kNidSearchTable6F8 = 0x6F8;

const std::vector<PropTag>& HierarchyColumns();
const std::vector<PropTag>& ContentsColumns();
const std::vector<PropTag>& AssocContentsColumns();
const std::vector<PropTag>& SearchContentsColumns();
const std::vector<PropTag>& RecipientColumns();
const std::vector<PropTag>& AttachmentColumns();

// `columns` with the text types of a file of `format`.
std::vector<PropTag> ColumnsFor(const std::vector<PropTag>& columns, Format format);

}  // namespace pst
