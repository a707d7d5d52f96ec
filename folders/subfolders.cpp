/*
 * Loads all the subfolder rows of a folder at once and picks the entry identifier out of a row,
 * which relies on PR_ENTRYID staying first in the column list.
 */
#include "folders/subfolders.h"

#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

HRESULT QuerySubfolders(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* folder, mapi::RowSet* rows) {
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = folder->GetHierarchyTable(0, table.Out());
  if (FAILED(hr)) {
    trace->TRACE_ERROR("Error while retrieving Hierarchy table of a MapiFolder of PST file.");
    return hr;
  }
  const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows->Out());
  if (FAILED(hr)) {
    trace->TRACE_ERROR("HrQueryAllRows failed");
    return hr;
  }
  // Concerns a missing row set only; a folder without subfolders yields a row set with zero rows
  // and succeeds.
  if (!*rows) {
    trace->TRACE_ERROR("Error: no rows to check.");
    return E_FAIL;
  }
  return hr;
}

const SBinary* SubfolderEntryId(const SRow& row) {
  if (row.lpProps == nullptr || row.cValues <= kSubfolderEntryIdColumn) return nullptr;
  const SPropValue& value = row.lpProps[kSubfolderEntryIdColumn];
  // MAPI puts an error tag in a column that it cannot deliver, and the union then holds no binary
  // value, hence the tag test. The returned pointer refers to the row's own memory and is valid
  // only as long as the row set.
  return value.ulPropTag == PR_ENTRYID ? &value.Value.bin : nullptr;
}

}  // namespace QuarvelBackup
