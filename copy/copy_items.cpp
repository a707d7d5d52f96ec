// The message copy of one folder: every message of the source folder whose key (entry
// identifier and last-modification time) is not in the target folder's key list is copied, one
// CopyMessages call per batch of rows read (the store commits a call's copies together), and
// the list is written back when the folder is done and something was copied. A target whose disk is full ends the folder's copy at once (every
// later message would fail too), with the keys of what was copied written. The copy is
// additive: nothing is ever deleted from a target folder or from its list.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The identifier bytes of a row (null when it has none).
const BYTE* EntryIdBytes(const SRow& row) {
  if (row.lpProps == nullptr || row.cValues <= kEntryId || row.lpProps[kEntryId].ulPropTag != PR_ENTRYID) return nullptr;
  return row.lpProps[kEntryId].Value.bin.lpb;
}

// The copies of one batch of rows: the messages not yet in the key list, copied with one
// CopyMessages call (the store commits them together). A call that fails has copied, in order,
// the messages before the one it could not copy (it stops there); how many is read from the
// rows of the target's contents table before and after, and the rest are copied one by one, so
// that every message that can be copied is, once, and every one that cannot is traced with its
// own reason. When the target's rows cannot be counted, messages are copied one by one only.
class BatchCopy {
 public:
  BatchCopy(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* source, IMAPIFolder* target,
            SourceFolderKeyContainer& keys)
      : _trace(trace), _source(source), _target(target), _keys(keys) {}

  // A message to copy; `entryId` must stay valid until Run.
  void Add(const SBinary& entryId, std::unique_ptr<SourceFolderKey> key) {
    _ids.push_back(entryId);
    _pending.push_back(std::move(key));
  }
  std::size_t Pending() const { return _ids.size(); }
  // Messages copied (and keys added) so far.
  std::size_t Copied() const { return _copied; }
  // The identifier bytes of the message a full disk stopped at (null before that).
  const BYTE* FailedAt() const { return _failedAt; }

  // Copies the pending messages and adds their keys. MAPI_E_NOT_ENOUGH_DISK when the target's
  // disk is full (the messages from the one that found it on are not copied), else S_OK.
  HRESULT Run() {
    HRESULT result = S_OK;
    std::size_t next = 0;
    if (_ids.size() > 1) {
      if (!_targetRows) _targetRows = TargetRows();
      const HRESULT hr = _targetRows ? CopyMessages(0, _ids.size()) : E_FAIL;
      if (SUCCEEDED(hr)) {
        for (std::size_t i = 0; i < _ids.size(); ++i) Keep(i);
        next = _ids.size();
      } else if (_targetRows) {
        _trace->TRACE_ERROR("CopyMessages of " + std::to_string(_ids.size()) + " messages failed: " + HexResult(hr) +
                            ": copying them one by one");
        const std::optional<ULONG> after = TargetRows();
        if (!after) {
          // What the call copied is unknown: copying again could make second copies. The batch
          // is left for the next run, its failure reported as that of its first message.
          _trace->TRACE_ERROR("The target's messages cannot be counted: the batch is left for the next run");
          TraceFailure(_ids[0], hr);
          if (hr == MAPI_E_NOT_ENOUGH_DISK) {
            _failedAt = _ids[0].lpb;
            result = hr;
          }
          next = _ids.size();
        } else {
          const std::size_t made = *after > *_targetRows ? std::min<std::size_t>(*after - *_targetRows, _ids.size()) : 0;
          _targetRows = *after - made;  // Keep counts them again
          for (; next < made; ++next) Keep(next);
        }
      }
    }
    for (; next < _ids.size(); ++next) {
      const HRESULT hr = CopyMessages(next, 1);
      if (SUCCEEDED(hr)) {
        Keep(next);
        continue;
      }
      TraceFailure(_ids[next], hr);
      if (hr == MAPI_E_NOT_ENOUGH_DISK) {
        // Every later message would fail the same way.
        _failedAt = _ids[next].lpb;
        result = hr;
        break;
      }
    }
    _ids.clear();
    _pending.clear();
    return result;
  }

 private:
  HRESULT CopyMessages(std::size_t first, std::size_t count) {
    ENTRYLIST list{static_cast<ULONG>(count), _ids.data() + first};
    return _source->CopyMessages(&list, nullptr, _target, 0, nullptr, 0);
  }

  // The rows of the target's contents table (read once before the first batch, then counted
  // along, and read again after a failed batch), or nothing when they cannot be read.
  std::optional<ULONG> TargetRows() {
    mapi::ComPtr<IMAPITable> table;
    ULONG rows = 0;
    if (FAILED(_target->GetContentsTable(0, table.Out())) || FAILED(table->GetRowCount(0, &rows))) {
      return std::nullopt;
    }
    return rows;
  }

  void Keep(std::size_t i) {
    _keys.AddKey(std::move(_pending[i]));
    ++_copied;
    if (_targetRows) ++*_targetRows;
    _trace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message copied !");
  }

  void TraceFailure(const SBinary& entryId, HRESULT copied) {
    _trace->TRACE_ERROR("Dump current Message");
    _trace->TRACE_DUMP("ENTRYID: ", {entryId.lpb, entryId.cb});
    _trace->TRACE("EID size: " + std::to_string(entryId.cb));
    _trace->TRACE("Target folder is OK");
    mapi::Buffer<MAPIERROR> error;
    const bool explained =
        _source->GetLastError(copied, 0, error.Out()) == S_OK && error && error->lpszError != nullptr;
    _trace->TRACE_ERROR("CopyMessages failed: " + HexResult(copied) +
                        (explained ? std::string(" ") + error->lpszError : std::string()));
  }

  const TAVTraceNetNS::TraceRef& _trace;
  IMAPIFolder* const _source;
  IMAPIFolder* const _target;
  SourceFolderKeyContainer& _keys;
  std::vector<SBinary> _ids;
  std::vector<std::unique_ptr<SourceFolderKey>> _pending;
  std::size_t _copied = 0;
  std::optional<ULONG> _targetRows;
  const BYTE* _failedAt = nullptr;
};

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
  TAVTrace->TRACE("Copy messages to target folder");
  const bool verbose = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_VERBOSE;
  BatchCopy copy(TAVTrace, sourceFolder, targetFolder, keys);
  HRESULT diskFull = S_OK;
  ULONG i = 0;
  while (i < rowCount && SUCCEEDED(diskFull)) {
    mapi::RowSet rows;
    hr = table->QueryRows(static_cast<LONG>(std::min(rowCount - i, kRowsPerQuery)), 0, rows.Out());
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("HrQueryAllRows failed");
      return hr;
    }
    if (rows.Count() == 0) break;  // the folder shrank while it was copied
    const ULONG count = std::min(rows.Count(), rowCount - i);
    for (ULONG r = 0; r < count; ++r) {
      if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message number : " + std::to_string(i + r));
      const SRow& row = rows[r];
      if (row.cValues < kCopyColumnCount || row.lpProps[kEntryId].ulPropTag != PR_ENTRYID) {
        TAVTrace->TRACE_ERROR("Message without entry identifier: not copied");
        continue;
      }
      const SBinary& entryId = row.lpProps[kEntryId].Value.bin;
      auto key = std::make_unique<SourceFolderKey>(TAVTrace, entryId, LastModificationOf(row));
      if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message identifiers : " + key->ToString());
      if (keys.Exists(*key)) {
        TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Message not copied : already exists in dest file!");
      } else {
        copy.Add(entryId, std::move(key));
      }
    }
    if (copy.Pending() > 0) {
      StopCheckpoint();
      diskFull = copy.Run();
    }
    // Progress and stop requests go message by message; a full disk ends the folder at the
    // message that found it (the messages after it are not counted).
    ULONG done = count;
    if (FAILED(diskFull)) {
      done = 0;
      while (done < count && EntryIdBytes(rows[done]) != copy.FailedAt()) ++done;
    }
    for (ULONG r = 0; r < done; ++r, ++i) {
      ++*iItemCount;
      ReportFolderPercent(*iItemCount, iFolderCount, folderEID);
      ReportStopDates(RowMessageSize(rows[r], kMessageSize));
      StopCheckpoint();
    }
    if (done < count) break;
  }
  const std::size_t added = copy.Copied();

  TAVTrace->TRACE("- - - - - - - - - - - -");
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, "Dump of backupedItems to write");
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, keys.ToString());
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
