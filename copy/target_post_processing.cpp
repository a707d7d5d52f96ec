// Finishing a backed-up folder: removing the attachments of the target copies when the folder's
// settings leave them out, summing the sizes of the target folder's messages, and writing the
// date and size of the backup back onto the source folder.
//
// Sizes are summed in 64 bits: a folder tree of 4 GiB or more keeps its true size instead of a
// wrapped 32-bit one.
#include <cstdint>
#include <string>

#include "engine/hex_text.h"
#include "engine/pst_backup.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// Contents-table columns of the post-processing, in this order.
enum PostColumn : ULONG { kEntryId, kHasAttach, kMessageSize };

bool HasAttachments(const SRow& row) {
  return row.cValues > kHasAttach && row.lpProps[kHasAttach].ulPropTag == PR_HASATTACH &&
         row.lpProps[kHasAttach].Value.b == 1;
}

// Every row of mapiFolder's contents table with the post-processing columns; with
// `restriction` only the rows it selects.
HRESULT QueryContents(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* mapiFolder, LPSRestriction restriction,
                      mapi::RowSet* rows) {
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = mapiFolder->GetContentsTable(0, table.Out());
  if (FAILED(hr)) {
    trace->TRACE_ERROR("GetContentsTable failed");
    return hr;
  }
  if (restriction != nullptr) {
    hr = table->Restrict(restriction, 0);
    if (FAILED(hr)) {
      trace->TRACE_ERROR("Restriction failed");
      return hr;
    }
  }
  const mapi::TagArray columns{PR_ENTRYID, PR_HASATTACH, PR_MESSAGE_SIZE};
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows->Out());
  if (FAILED(hr)) trace->TRACE_ERROR("HrQueryAllRows failed");
  return hr;
}

// Calls onRow with every row of mapiFolder's contents table (the post-processing columns),
// reading the rows a batch at a time: the memory a folder of any size needs stays that of one
// batch. "No message" is traced for an empty folder.
template <typename OnRow>
HRESULT ForEachContentsRow(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* mapiFolder, OnRow onRow) {
  constexpr LONG kRowsPerQuery = 64;
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = mapiFolder->GetContentsTable(0, table.Out());
  if (FAILED(hr)) {
    trace->TRACE_ERROR("GetContentsTable failed");
    return hr;
  }
  const mapi::TagArray columns{PR_ENTRYID, PR_HASATTACH, PR_MESSAGE_SIZE};
  hr = table->SetColumns(columns.Get(), 0);
  if (FAILED(hr)) {
    trace->TRACE_ERROR("SetColumns failed");
    return hr;
  }
  ULONG seen = 0;
  for (;;) {
    mapi::RowSet rows;
    hr = table->QueryRows(kRowsPerQuery, 0, rows.Out());
    if (FAILED(hr)) {
      trace->TRACE_ERROR("QueryRows failed");
      return hr;
    }
    if (rows.Count() == 0) break;
    for (ULONG i = 0; i < rows.Count(); ++i) onRow(rows[i]);
    seen += rows.Count();
  }
  if (seen == 0) trace->TRACE("No message");
  return S_OK;
}

}  // namespace

HRESULT PSTBackup::DeleteMessageAttachments(IMAPIFolder* mapiFolder, const SRow& row) {
  const SBinary& id = row.lpProps[kEntryId].Value.bin;
  ULONG objectType = 0;
  mapi::ComPtr<IUnknown> object;
  HRESULT hr = mapiFolder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS,
                                     &objectType, object.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed on openning a target message");
    return hr;
  }
  mapi::ComPtr<IMessage> message(static_cast<IMessage*>(object.Detach()));
  mapi::ComPtr<IMAPITable> attachments;
  hr = message->GetAttachmentTable(0, attachments.Out());
  if (FAILED(hr)) return hr;
  const mapi::TagArray columns{PR_ATTACH_NUM};
  mapi::RowSet rows;
  hr = HrQueryAllRows(attachments.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) return hr;
  if (!rows) {
    TAVTrace->TRACE_ERROR("Error: no rows to check.");
    return E_FAIL;
  }
  TAVTrace->TRACE("Number of attach: " + std::to_string(rows.Count()));
  for (ULONG a = 0; a < rows.Count(); ++a) {
    const SPropValue& number = rows[a].lpProps[0];
    if (number.ulPropTag != PR_ATTACH_NUM) continue;
    TAVTrace->TRACE("Del attach n°: " + std::to_string(number.Value.l));
    hr = message->DeleteAttach(static_cast<ULONG>(number.Value.l), 0, nullptr, 0);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("failed to delete the attachment");
      return hr;
    }
    // A message left half-stripped by a halt is released unsaved and keeps its attachments.
    StopCheckpoint();
  }
  TAVTrace->TRACE("Save changes on the current message");
  hr = message->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) TAVTrace->TRACE_ERROR("failed to save changes in message");
  return hr;
}

HRESULT PSTBackup::DelFolderAttachsAndGetSomeInfos(IMAPIFolder* mapiFolder, std::uint64_t* folderSize,
                                                   bool deleteAttachments) {
  TAVTrace->TRACE_ENTER();
  if (mapiFolder == nullptr || folderSize == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  if (!deleteAttachments) {
    TAVTrace->TRACE("No need to search for deletion of attachments");
  } else {
    TAVTrace->TRACE("List all the content of the target folder which message contains attachments");
    SPropValue hasAttach{};
    hasAttach.ulPropTag = PR_HASATTACH;
    hasAttach.Value.b = 1;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_HASATTACH, &hasAttach};
    mapi::RowSet rows;
    const HRESULT hr = QueryContents(TAVTrace, mapiFolder, &restriction, &rows);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR();
      return hr;
    }
    if (rows.Count() == 0) TAVTrace->TRACE("No message");
    for (ULONG i = 0; i < rows.Count(); ++i) {
      StopCheckpoint();
      TAVTrace->TRACE("Message " + std::to_string(i + 1) + "/" + std::to_string(rows.Count()));
      if (!HasAttachments(rows[i]) || rows[i].lpProps[kEntryId].ulPropTag != PR_ENTRYID) {
        TAVTrace->TRACE("No attachment");
        continue;
      }
      const HRESULT deleted = DeleteMessageAttachments(mapiFolder, rows[i]);
      if (FAILED(deleted)) {
        TAVTrace->TRACE_EXIT_ERROR(HexResult(deleted));
        return deleted;
      }
    }
  }

  const HRESULT hr = ForEachContentsRow(TAVTrace, mapiFolder, [&](const SRow& row) {
    StopCheckpoint();
    *folderSize += static_cast<std::uint64_t>(RowMessageSize(row, kMessageSize));
  });
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR();
    return hr;
  }
  TAVTrace->TRACE("Message size sum: " + std::to_string(*folderSize));
  TAVTrace->TRACE_EXIT();
  return hr;
}

std::string PSTBackup::BackupDateText(const SYSTEMTIME& when) {
  return std::to_string(when.wYear) + "/" + std::to_string(when.wMonth) + "/" + std::to_string(when.wDay) + "/" +
         std::to_string(when.wHour) + "/" + std::to_string(when.wMinute);
}

HRESULT PSTBackup::SetInfos(IMAPIFolder* mapiFolder, std::uint64_t size, const char* date) {
  TAVTrace->TRACE_ENTER();
  if (mapiFolder == nullptr || date == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  std::string sizeText = std::to_string(size);
  SPropValue prop{};
  prop.ulPropTag = PR_HOLLIN_FOLDERSIZE;
  prop.Value.lpszA = sizeText.data();
  HRESULT hr = HrSetOneProp(mapiFolder, &prop);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on HrSetOneProp for PR_HOLLIN_FOLDERSIZE: " + HexResult(hr));
    return hr;
  }
  std::string dateText = date;
  prop.ulPropTag = PR_HOLLIN_LASTDATE;
  prop.Value.lpszA = dateText.data();
  hr = HrSetOneProp(mapiFolder, &prop);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on HrSetOneProp for PR_HOLLIN_LASTDATE: " + HexResult(hr));
    return hr;
  }
  TAVTrace->TRACE("Save changes");
  hr = mapiFolder->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) TAVTrace->TRACE_ERROR("SaveChanges failed: " + HexResult(hr));
  TAVTrace->TRACE_EXIT();
  return hr;
}

}  // namespace QuarvelBackup
