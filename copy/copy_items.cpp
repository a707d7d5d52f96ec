// The message copy of one folder: every message of the source folder whose key (entry
// identifier and last-modification time) is not in the target folder's key list is copied, one
// row read and one CopyMessages call per message, so that a stop request is honoured within one
// message (the store groups the copies into few durable commits), and the list is written back
// when the folder is done. A target whose disk is full ends the folder's copy at once (every
// later message would fail too), with the keys of what was copied written. The copy is
// additive: nothing is ever deleted from a target folder or from its list.
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "copy/source_folder_key.h"
#include "copy/source_folder_key_container.h"
#include "engine/eid.h"
#include "engine/hex_text.h"
#include "engine/pst_backup.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// Contents-table columns of the copy, in this order.
enum CopyColumn : ULONG { kEntryId, kMessageSize, kLastModification, kCopyColumnCount };

constexpr std::string_view kMessageNumberLine = "Message number : ";
constexpr std::string_view kMessageIdentifiersLine = "Message identifiers : ";

// Appends the decimal digits of value to text.
void AppendNumber(std::string& text, ULONG value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

// The row's value of `tag`, or a zero value when the row carries an error in that column.
FILETIME LastModificationOf(const SRow& row) {
  const SPropValue& v = row.lpProps[kLastModification];
  return v.ulPropTag == PR_LAST_MODIFICATION_TIME ? v.Value.ft : FILETIME{0, 0};
}

// Traces a refused copy of one message with the store's reason.
void TraceCopyFailure(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* source, const SBinary& entryId, HRESULT copied) {
  trace->TRACE_ERROR("Dump current Message");
  trace->TRACE_DUMP("ENTRYID: ", {entryId.lpb, entryId.cb});
  trace->TRACE("EID size: " + std::to_string(entryId.cb));
  trace->TRACE("Target folder is OK");
  mapi::Buffer<MAPIERROR> error;
  const bool explained = source->GetLastError(copied, 0, error.Out()) == S_OK && error && error->lpszError != nullptr;
  trace->TRACE_ERROR("CopyMessages failed: " + HexResult(copied) +
                     (explained ? std::string(" ") + error->lpszError : std::string()));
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
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, "Dump of loaded backupedItems");
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, keys.ToString());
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
  HRESULT diskFull = S_OK;
  // The per-message lines are made in one buffer, which grows once for the folder.
  std::string line;
  for (ULONG i = 0; i < rowCount; ++i) {
    line.assign(kMessageNumberLine);
    AppendNumber(line, i);
    TAVTrace->TRACE(line);
    mapi::RowSet rows;
    hr = table->QueryRows(1, 0, rows.Out());
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("HrQueryAllRows failed");
      return hr;
    }
    if (rows.Count() == 0) break;  // the folder shrank while it was copied
    const SRow& row = rows[0];
    if (row.cValues < kCopyColumnCount || row.lpProps[kEntryId].ulPropTag != PR_ENTRYID) {
      TAVTrace->TRACE_ERROR("Message without entry identifier: not copied");
    } else {
      SBinary& entryId = row.lpProps[kEntryId].Value.bin;
      copyList->cValues = 1;
      copyList->lpbin = &entryId;
      // The key is looked up where it is made; only a copied message's key is kept in the list.
      const SourceFolderKey key(TAVTrace, entryId, LastModificationOf(row));
      line.assign(kMessageIdentifiersLine);
      key.AppendText(line);
      TAVTrace->TRACE(line);
      if (keys.Exists(key)) {
        TAVTrace->TRACE("Message not copied : already exists in dest file!");
      } else {
        const HRESULT copied = sourceFolder->CopyMessages(copyList.Get(), nullptr, targetFolder, 0, nullptr, 0);
        if (FAILED(copied)) {
          TraceCopyFailure(TAVTrace, sourceFolder, entryId, copied);
          if (copied == MAPI_E_NOT_ENOUGH_DISK) {
            // Every later message would fail the same way: the folder ends here, with the
            // keys of what was copied written, and the failure goes to the caller.
            diskFull = copied;
          }
        } else {
          keys.AddKey(std::make_unique<SourceFolderKey>(TAVTrace, entryId, LastModificationOf(row)));
          TAVTrace->TRACE("Message copied !");
        }
      }
      copyList->cValues = 0;
      copyList->lpbin = nullptr;
    }
    if (FAILED(diskFull)) break;
    ++*iItemCount;
    ReportFolderPercent(*iItemCount, iFolderCount, folderEID);
    ReportStopDates(RowMessageSize(row, kMessageSize));
    StopCheckpoint();
  }

  TAVTrace->TRACE("- - - - - - - - - - - -");
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, "Dump of backupedItems to write");
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, keys.ToString());
  }
  hr = keys.WriteBackupedEIDsToFolder(targetFolder);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("Error while writing backuped items prop.");
    return hr;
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
