#include "platform/mapi/pst_provider/contents_rows.h"

#include <algorithm>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_values.h"

namespace mapi::pst_provider {
namespace {

// The index columns a row takes, in their stored types. Text is taken only as Unicode: 8-bit
// text reads in the message's own code page, which the index does not say.
constexpr ULONG kIndexColumns[] = {PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS_W,
                                   PR_SUBJECT_W};

}  // namespace

PropValue InstanceKeyOf(std::uint32_t nid) {
  const BYTE key[4] = {static_cast<BYTE>(nid), static_cast<BYTE>(nid >> 8), static_cast<BYTE>(nid >> 16),
                       static_cast<BYTE>(nid >> 24)};
  return PropValue::Binary(PR_INSTANCE_KEY, key, sizeof key);
}

std::uint32_t NidOfContentsRow(const TableRow& row) {
  const PropValue* key = FindProp(row, PR_INSTANCE_KEY);
  const Bytes* bytes = key != nullptr ? key->AsBinary() : nullptr;
  if (bytes == nullptr || bytes->size() != 4) return 0;
  return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
         static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
}

pst::Result<std::vector<TableRow>> ContentsRowsFromIndex(StoreContext& context, pst::Folder& folder, bool associated) {
  if (!associated && folder.is_search_folder()) return std::vector<TableRow>{};  // its rows are other folders' messages
  if (FAILED(mapi::fault::Check("PstService::ContentsIndex"))) {
    return pst::Corrupt("injected damage of the contents index of folder " + std::to_string(folder.nid()));
  }
  auto opened = associated ? folder.OpenAssociatedContentsTable() : folder.OpenContentsTable();
  if (!opened.ok()) {
    if (opened.status().code() == pst::Code::kNotFound) return std::vector<TableRow>{};
    return opened.status();
  }
  pst::TableContext& table = opened.value();
  std::vector<const pst::ColumnDesc*> columns;
  for (const ULONG tag : kIndexColumns) {
    if (const pst::ColumnDesc* column = table.FindColumn(tag)) columns.push_back(column);
  }
  std::vector<TableRow> rows;
  rows.reserve(table.RowCount());
  for (std::size_t r = 0; r < table.RowCount(); ++r) {
    PST_ASSIGN_OR_RETURN(const pst::TableRow stored, table.ReadRow(r));
    TableRow row;
    row.reserve(columns.size() + 3);
    row.push_back(PropValue::Binary(PR_ENTRYID, context.EntryIdOf(stored.row_id)));
    row.push_back(InstanceKeyOf(stored.row_id));
    for (const pst::ColumnDesc* column : columns) {
      PST_ASSIGN_OR_RETURN(const std::optional<pst::PropertyValue> cell, table.Cell(stored, *column));
      // A value kept in a subnode is not a small property: the message's row leaves it out.
      if (!cell || cell->in_subnode()) continue;
      auto value = ToMapiValue(*cell, context.codePage);
      if (!value) return pst::Corrupt("a cell of column " + std::to_string(column->tag) + " cannot be read");
      if (value->Tag() == PR_MESSAGE_FLAGS) {
        row.push_back(PropValue::Bool(PR_HASATTACH, (value->AsLong().value_or(0) & MSGFLAG_HASATTACH) != 0));
      }
      row.push_back(std::move(*value));
    }
    row.shrink_to_fit();
    rows.push_back(std::move(row));
  }
  return rows;
}

pst::Result<TableRow> ContentsRowOfMessage(StoreContext& context, std::uint32_t nid, std::uint32_t folderNid) {
  PST_ASSIGN_OR_RETURN(pst::Message message, context.pst->File().OpenMessage(nid));
  TableRow row = MessageProps(context, message, folderNid, ValueSizes::kSmallOnly);
  PutProp(row, InstanceKeyOf(nid));
  return row;
}

pst::Result<std::vector<TableRow>> ContentsRowsOfMessages(StoreContext& context, const std::vector<pst::Nid>& nids,
                                                          std::uint32_t folderNid) {
  std::vector<TableRow> rows;
  rows.reserve(nids.size());
  for (const pst::Nid nid : nids) {
    PST_ASSIGN_OR_RETURN(TableRow row, ContentsRowOfMessage(context, nid, folderNid));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace mapi::pst_provider
