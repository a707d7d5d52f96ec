// The message copy of one folder: every message of the source folder whose key (entry
// identifier and last-modification time) is not in the target folder's key list is copied, one
// CopyMessages call per message, and the list is written back when the folder is done and
// something was copied. A target whose disk is full ends the folder's copy at once (every
// later message would fail too), with the keys of what was copied written. The copy is
// additive: nothing is ever deleted from a target folder or from its list.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "copy/source_folder_key.h"
#include "copy/source_folder_key_container.h"
#include "engine/eid.h"
#include "engine/hex_text.h"
#include "engine/pst_backup.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// Rows read from the source's contents table at a time: few calls into the store, and a
// bounded amount of row memory whatever the folder holds.
constexpr ULONG kRowsPerQuery = 64;

// Contents-table columns of the copy, in this order.
enum CopyColumn : ULONG { kEntryId, kMessageSize, kLastModification, kCopyColumnCount };

// The row's value of `tag`, or a zero value when the row carries an error in that column.
FILETIME LastModificationOf(const SRow& row) {
  const SPropValue& v = row.lpProps[kLastModification];
  return v.ulPropTag == PR_LAST_MODIFICATION_TIME ? v.Value.ft : FILETIME{0, 0};
}

}  // namespace

std::int64_t PSTBackup::RowMessageSize(const SRow& row, ULONG column) {
  if (row.lpProps == nullptr || column >= row.cValues) return 0;
  const SPropValue& v = row.lpProps[column];
  if (v.ulPropTag != PR_MESSAGE_SIZE) return 0;
  return static_cast<std::int64_t>(static_cast<ULONG>(v.Value.l));
}

HRESULT PSTBackup::CopyItems(IMAPIFolder* sourceFolder, IMAPIFolder* targetFolder, std::int64_t* iItemCount,
                             std::int64_t iFolderCount, EID* folderEID) {
  TAVTrace->TRACE_ENTER();
  if (sourceFolder == nullptr || targetFolder == nullptr || iItemCount == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }

  SourceFolderKeyContainer keys(TAVTrace);
  HRESULT hr = keys.LoadBackupedEIDsFromFolder(targetFolder);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("Error while retrieving backuped items prop.");
    return hr;
  }
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE("Dump of loaded backupedItems");
    TAVTrace->TRACE(keys.ToString());
  }
  StopCheckpoint();

  TAVTrace->TRACE("List all the content of the source folder");
  mapi::ComPtr<IMAPITable> table;
  hr = sourceFolder->GetContentsTable(0, table.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("Error while retrieving Hierarchy table of a MapiFolder of PST file.");
    return hr;
  }
  const mapi::TagArray columns{PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME};
  hr = table->SetColumns(columns.Get(), 0);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("SetColumns failed");
    return hr;
  }
  ULONG rowCount = 0;
  hr = table->GetRowCount(0, &rowCount);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("GetRowCount failed");
    return hr;
  }
  if (rowCount == 0) {
    TAVTrace->TRACE("No items to copy");
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }

  TAVTrace->TRACE("Number of messages to copy: " + std::to_string(rowCount));
  auto copyList = mapi::Buffer<SBinaryArray>::Allocate();
  if (!copyList) {
    TAVTrace->TRACE_EXIT_ERROR("MAPIAllocateBuffer failed");
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  TAVTrace->TRACE("Copy messages to target folder");
  const bool verbose = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_VERBOSE;
  std::size_t added = 0;
  HRESULT diskFull = S_OK;
  ULONG i = 0;
  while (i < rowCount) {
    mapi::RowSet rows;
    hr = table->QueryRows(static_cast<LONG>(std::min(rowCount - i, kRowsPerQuery)), 0, rows.Out());
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("HrQueryAllRows failed");
      return hr;
    }
    if (rows.Count() == 0) break;  // the folder shrank while it was copied
    for (ULONG r = 0; r < rows.Count() && i < rowCount; ++r, ++i) {
      if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message number : " + std::to_string(i));
      const SRow& row = rows[r];
      if (row.cValues < kCopyColumnCount || row.lpProps[kEntryId].ulPropTag != PR_ENTRYID) {
        TAVTrace->TRACE_ERROR("Message without entry identifier: not copied");
      } else {
        SBinary& entryId = row.lpProps[kEntryId].Value.bin;
        copyList->cValues = 1;
        copyList->lpbin = &entryId;
        auto key = std::make_unique<SourceFolderKey>(TAVTrace, entryId, LastModificationOf(row));
        if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message identifiers : " + key->ToString());
        if (keys.Exists(*key)) {
          TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message not copied : already exists in dest file!");
        } else {
          const HRESULT copied = sourceFolder->CopyMessages(copyList.Get(), nullptr, targetFolder, 0, nullptr, 0);
          if (FAILED(copied)) {
            TAVTrace->TRACE_ERROR("Dump current Message");
            TAVTrace->TRACE_DUMP("ENTRYID: ", {entryId.lpb, entryId.cb});
            TAVTrace->TRACE("EID size: " + std::to_string(entryId.cb));
            TAVTrace->TRACE("Target folder is OK");
            mapi::Buffer<MAPIERROR> error;
            const bool explained = sourceFolder->GetLastError(copied, 0, error.Out()) == S_OK && error &&
                                   error->lpszError != nullptr;
            TAVTrace->TRACE_ERROR("CopyMessages failed: " + HexResult(copied) +
                                  (explained ? std::string(" ") + error->lpszError : std::string()));
            if (copied == MAPI_E_NOT_ENOUGH_DISK) {
              // Every later message would fail the same way: the folder ends here, with the
              // keys of what was copied written, and the failure goes to the caller.
              diskFull = copied;
              break;
            }
          } else {
            keys.AddKey(std::move(key));
            ++added;
            TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message copied !");
          }
        }
        copyList->cValues = 0;
        copyList->lpbin = nullptr;
      }
      ++*iItemCount;
      ReportFolderPercent(*iItemCount, iFolderCount, folderEID);
      ReportStopDates(RowMessageSize(row, kMessageSize));
      StopCheckpoint();
    }
    if (FAILED(diskFull)) break;
  }

  TAVTrace->TRACE("- - - - - - - - - - - -");
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE("Dump of backupedItems to write");
    TAVTrace->TRACE(keys.ToString());
  }
  // An unchanged list is not written again: a run that copies nothing changes nothing.
  if (added > 0) {
    hr = keys.WriteBackupedEIDsToFolder(targetFolder);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("Error while writing backuped items prop.");
      return hr;
    }
  }
  if (FAILED(diskFull)) {
    TAVTrace->TRACE_EXIT_ERROR("The target file's disk is full: the folder's copy stops");
    return diskFull;
  }
  TAVTrace->TRACE("Nb of items copied: " + std::to_string(rowCount));
  TAVTrace->TRACE_EXIT();
  return S_OK;
}
}  // namespace QuarvelBackup
