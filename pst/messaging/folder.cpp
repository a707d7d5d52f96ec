/*
 * Opens a folder node and reads the tables that list its contents. The tables are separate nodes
 * whose ids are derived from the folder's own, and each call opens its table again, so nothing
 * read from one is cached. Listing and counting treat an absent table as empty, while the calls
 * that return a table pass the error on. For a search folder, message listing and counting give
 * nothing, yet its contents table can still be opened.
 */
#include "pst/messaging/folder.h"

#include "pst/ltp/ltp_errors.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"

namespace pst {

Result<Folder> Folder::Open(NodeDatabase& db, Nid nid) {
  if (TypeOf(nid) != NidType::kNormalFolder && TypeOf(nid) != NidType::kSearchFolder) {
    return Status(Code::kInvalidArgument, "node " + HexNumber(nid) + " is not a folder");
  }
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, db.OpenNode(nid));
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::shared_ptr<Node>(std::move(node))));
  Folder folder(&db, nid, std::move(pc));
  // The name is read once here and kept, so a later change to the properties does not show in
  // display_name(). A folder without the property gets an empty name.
  folder._display_name = TextOf(folder._pc, PropIdOf(tags::PR_DISPLAY_NAME)).value_or("");
  return folder;
}

std::optional<std::string> Folder::container_class() { return TextOf(_pc, PropIdOf(tags::PR_CONTAINER_CLASS)); }
std::optional<std::int32_t> Folder::content_count() { return Int32Of(_pc, PropIdOf(tags::PR_CONTENT_COUNT)); }

Result<std::unique_ptr<Node>> Folder::OpenTableNode(NidType type) {
  // A search folder lists its messages in a search contents table.
  if (type == NidType::kContentsTable && is_search_folder()) type = NidType::kSearchContentsTable;
  // The low 5 bits of a node id are its type and the rest is an index that a folder shares with
  // its tables. Folder 0x122 has index 9, so its tables are the nodes of index 9 with the table
  // types.
  return _db->OpenNode(MakeNid(type, _nid >> 5));
}

Result<TableContext> Folder::OpenTable(NidType type) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, OpenTableNode(type));
  return TableContext::Open(std::shared_ptr<Node>(std::move(node)));
}

Result<std::vector<Nid>> Folder::RowIds(NidType type) {
  auto table = OpenTable(type);
  if (!table.ok()) {
    // Only kNotFound means an empty list; other failures go to the caller, so that a damaged table
    // is not taken for an empty folder.
    if (table.status().code() == Code::kNotFound) return std::vector<Nid>{};
    return table.status();
  }
  std::vector<Nid> ids;
  ids.reserve(table->RowCount());
  for (std::size_t r = 0; r < table->RowCount(); ++r) ids.push_back(table->RowId(r));
  return ids;
}

Result<std::size_t> Folder::RowCount(NidType type) {
  // As RowIds: a table that is not there has no rows.
  auto node = OpenTableNode(type);
  if (!node.ok()) {
    if (node.status().code() == Code::kNotFound) return std::size_t{0};
    return node.status();
  }
  auto count = TableContext::CountRows(std::shared_ptr<Node>(std::move(node).value()));
  // RowIds gets kNotFound from opening the node or from reading the table in it, and takes both as
  // empty. The second case needs this check to keep the count in step with the list.
  if (!count.ok() && count.status().code() == Code::kNotFound) return std::size_t{0};
  return count;
}

Result<std::size_t> Folder::SubfolderCount() { return RowCount(NidType::kHierarchyTable); }
Result<std::size_t> Folder::MessageCount() {
  // Must match MessageIds, which lists nothing for a search folder; otherwise the count and the
  // list would disagree.
  if (is_search_folder()) return std::size_t{0};
  return RowCount(NidType::kContentsTable);
}
Result<std::size_t> Folder::AssociatedMessageCount() { return RowCount(NidType::kAssocContentsTable); }

Result<std::vector<Nid>> Folder::SubfolderIds() { return RowIds(NidType::kHierarchyTable); }
Result<std::vector<Nid>> Folder::MessageIds() {
  if (is_search_folder()) return std::vector<Nid>{};  // its rows point at messages of other folders
  return RowIds(NidType::kContentsTable);
}
Result<std::vector<Nid>> Folder::AssociatedMessageIds() { return RowIds(NidType::kAssocContentsTable); }

Result<TableContext> Folder::OpenHierarchyTable() { return OpenTable(NidType::kHierarchyTable); }
Result<TableContext> Folder::OpenContentsTable() { return OpenTable(NidType::kContentsTable); }
Result<TableContext> Folder::OpenAssociatedContentsTable() { return OpenTable(NidType::kAssocContentsTable); }

}  // namespace pst
