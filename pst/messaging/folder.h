// A folder: its properties, and its three tables (subfolders, messages, associated messages),
// each a table context whose row ids are the node ids of the objects listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_context.h"
#include "pst/ltp/table_context.h"
#include "pst/ndb/node_database.h"

namespace pst {

inline constexpr Nid kNidRootFolder = 0x122;

class Folder {
 public:
  // Opens folder `nid` (a normal or search folder node). The database must outlive the folder.
  static Result<Folder> Open(NodeDatabase& db, Nid nid);

  Folder(Folder&&) = default;
  Folder& operator=(Folder&&) = default;

  Nid nid() const { return _nid; }
  bool is_search_folder() const { return TypeOf(_nid) == NidType::kSearchFolder; }
  PropertyContext& properties() { return _pc; }

  std::string display_name() { return _display_name; }
  std::optional<std::string> container_class();
  std::optional<std::int32_t> content_count();  // PR_CONTENT_COUNT as stored

  // Node ids listed by the folder's tables (empty when the table does not exist).
  Result<std::vector<Nid>> SubfolderIds();
  Result<std::vector<Nid>> MessageIds();
  Result<std::vector<Nid>> AssociatedMessageIds();
  // How many ids the same calls would return, and where they fail the same failure; the row
  // ids themselves are not kept.
  Result<std::size_t> SubfolderCount();
  Result<std::size_t> MessageCount();
  Result<std::size_t> AssociatedMessageCount();

  // The tables themselves, for their columns; kNotFound when the folder has no such table.
  Result<TableContext> OpenHierarchyTable();
  Result<TableContext> OpenContentsTable();
  Result<TableContext> OpenAssociatedContentsTable();

 private:
  Folder(NodeDatabase* db, Nid nid, PropertyContext pc) : _db(db), _nid(nid), _pc(std::move(pc)) {}
  Result<std::unique_ptr<Node>> OpenTableNode(NidType type);
  Result<TableContext> OpenTable(NidType type);
  Result<std::vector<Nid>> RowIds(NidType type);
  Result<std::size_t> RowCount(NidType type);

  NodeDatabase* _db;
  Nid _nid;
  PropertyContext _pc;
  std::string _display_name;
};

}  // namespace pst
