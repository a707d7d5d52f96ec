/*
 * Edits a message's recipient table in memory, then writes it back whole. Each change sees the
 * rows left by the ones before it, so a modify can target a row added earlier in the same call. A
 * failure in any change returns before the write, leaving the stored table as it was.
 */
#include "platform/mapi/pst_provider/recipient_rows.h"

#include <algorithm>
#include <string>

#include "pst/messaging/heap_node_io.h"
#include "pst/messaging/recipient.h"
#include "pst/messaging/stored_value.h"
#include "pst/messaging/table_templates.h"

namespace mapi::pst_provider {

pst::Status ChangeRecipients(pst::PstWriter& writer, pst::Nid message, bool replaceAll,
                             const std::vector<RecipientChange>& changes) {
  const std::vector<pst::Nid> path = {pst::kNidRecipientTable};
  pst::StoredTable table;
  auto existing = pst::ReadStoredTable(writer.database(), message, path);
  if (existing.ok()) {
    table = std::move(existing).value();
  } else if (existing.status().code() == pst::Code::kNotFound) {
    // A message without a recipient table starts from the template columns; any other read failure
    // ends the call.
    table.columns = pst::ColumnsFor(pst::RecipientColumns(), writer.format());
  } else {
    return existing.status();
  }
  if (replaceAll) table.rows.clear();
  std::uint32_t next = 0;
  // Added rows are numbered past the highest id present: ids 0, 2 and 5 give next = 6, leaving the
  // gaps unfilled.
  for (const pst::TableRowInput& r : table.rows) next = std::max(next, r.row_id + 1);
  for (const RecipientChange& change : changes) {
    std::vector<pst::PropertyInput> stored;
    for (const pst::PropertyInput& given : change.values) {
      PST_ASSIGN_OR_RETURN(pst::PropertyInput value, pst::ToStored(given, writer.format()));
      if (std::find(table.columns.begin(), table.columns.end(), value.tag) == table.columns.end()) {
        table.columns.push_back(value.tag);
      }
      stored.push_back(std::move(value));
    }
    if (change.kind == RecipientChange::Kind::kAdd) {
      table.rows.push_back(pst::TableRowInput{next++, std::move(stored)});
      continue;
    }
    const auto row = std::find_if(table.rows.begin(), table.rows.end(),
                                  [&](const pst::TableRowInput& r) { return r.row_id == change.row_id; });
    if (row == table.rows.end()) {
      return pst::NotFound("the message has no recipient of row id " + std::to_string(change.row_id));
    }
    if (change.kind == RecipientChange::Kind::kRemove) {
      table.rows.erase(row);
    } else {
      // The row keeps its id, but values absent from the change are dropped, not merged.
      row->values = std::move(stored);
    }
  }
  PST_RETURN_IF_ERROR(pst::WriteTable(writer.database(), message, path, table.columns, table.rows));
  return writer.SetMessageProperties(message, {});
}

}  // namespace mapi::pst_provider
