// Reading a folder's subfolders as the folder passes do: every row of its hierarchy table with
// the columns PR_ENTRYID and PR_DISPLAY_NAME_A, no restriction, no sort order, in table order.
#pragma once

#include "host/tav_trace_net.h"
#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_types.h"

class IMAPIFolder;

namespace QuarvelBackup {

// Column of the entry identifier in the rows of QuerySubfolders.
inline constexpr ULONG kSubfolderEntryIdColumn = 0;

// All hierarchy rows of `folder` into *rows. A failure of the table or of the query is traced
// as an error and returned; no row set at all gives E_FAIL ("Error: no rows to check.").
HRESULT QuerySubfolders(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* folder, mapi::RowSet* rows);

// The entry identifier of a row of QuerySubfolders, or null when the row carries none.
const SBinary* SubfolderEntryId(const SRow& row);

}  // namespace QuarvelBackup
