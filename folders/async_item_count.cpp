/*
 * Counts messages and folders on a worker thread while the backup can go on.
 * OPST::GetAsyncItemCount creates the counter and launches it; the thread takes the listed entries
 * in order, and GetElementCount recurses through each one's folders, adding to _currentItemCount.
 * _firstFold tells an entry's own folder from those below it, so it and the total are set afresh
 * for each entry. Kill raises _abort, which the worker polls between folders, and joins the
 * thread; the destructor does the same, so the thread cannot outlive the object it works on.
 */
#include "folders/async_item_count.h"

#include <string>
#include <system_error>

#include "engine/eid.h"
#include "engine/opst.h"
#include "folders/marking_values.h"
#include "folders/subfolders.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// The counter's own trace file.
constexpr const char* kTraceFile = "c:\\asyncTraces.txt";

const std::string kDashes(36, '-');

// A marking flag of `folder` as the counter reads it: absent is false; a PT_LONG value other
// than 0 or 1 is MAPI_E_NOT_FOUND.
HRESULT ReadFlag(IMAPIFolder* folder, ULONG tag, bool isLong, bool* value) {
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(folder, tag, prop.Out());
  *value = false;
  if (hr == MAPI_E_NOT_FOUND) return S_OK;
  if (FAILED(hr)) return hr;
  if (!isLong) {
    *value = BooleanFlagValue(*prop);
    return S_OK;
  }
  const auto flag = LongFlagValue(*prop);
  if (!flag.has_value()) return MAPI_E_NOT_FOUND;
  *value = *flag;
  return S_OK;
}

}  // namespace

// Assigning the new counter drops this store's earlier one; if that was its last reference, its
// destructor stops and joins its thread before the new one is launched.
bool OPST::GetAsyncItemCount(IMsgStore* lppMDB, EIDs* eids) {
  auto trace = TAVTraceNetNS::TAVTraceNet::InitTraces(kTraceFile, "Backup item count", TAVTrace->CurrentTracelvl(), false);
  _aSyncCountItem = std::make_shared<AsyncItemCount>(trace, lppMDB, eids);
  return _aSyncCountItem->Launch();
}

AsyncItemCount::AsyncItemCount(TAVTraceNetNS::TraceRef TAVTraceObject, IMsgStore* lppMDB, EIDs* eids)
    : TAVTrace(std::move(TAVTraceObject)), _msgStore(mapi::ComPtr<IMsgStore>::Share(lppMDB)), _EIDs(eids) {}

AsyncItemCount::~AsyncItemCount() { Kill(); }

bool AsyncItemCount::Launch() {
  // A thread that has run to its end stays joinable, so a second Launch is refused until Wait or
  // Kill has joined it.
  if (oThread.joinable() || _EIDs == nullptr || !_msgStore) {
    TAVTrace->TRACE_ERROR("The item counter cannot be started");
    return false;
  }
  try {
    // Cleared before the thread starts, or a counter stopped earlier by Kill would end at once.
    _abort = false;
    oThread = std::thread([this] { GetElementCountThread(); });
  } catch (const std::system_error& e) {
    TAVTrace->TRACE_ERROR(std::string("The item counter cannot be started: ") + e.what());
    return false;
  }
  return true;
}

bool AsyncItemCount::Kill() {
  if (oThread.joinable()) {
    _abort = true;
    oThread.join();
  }
  return true;
}

void AsyncItemCount::Wait() {
  if (oThread.joinable()) oThread.join();
}

void AsyncItemCount::GetElementCountThread() {
  TAVTrace->TRACE("Nb items : " + std::to_string(_EIDs->Count()));
  for (std::int32_t i = 0; i < _EIDs->Count(); ++i) {
    if (_abort) {
      TAVTrace->TRACE(" abort asked ! ");
      return;
    }
    EID& entry = *_EIDs->GetAt(i);
    _firstFold = true;
    _currentItemCount = 0;
    GetElementCount(entry._EID, false);
    // A count cut short by a stop request is not published: the entry keeps -1 (the
    // placeholder) rather than a partial count that would make its percentage run ahead.
    if (_abort) {
      TAVTrace->TRACE(" abort asked ! ");
      return;
    }
    entry._nbMaxItems.store(_currentItemCount);
    TAVTrace->TRACE("Nb items for folder " + std::to_string(i) + " " + std::to_string(_currentItemCount));
  }
  TAVTrace->TRACE("Count done !");
}

// hasParent is true for the calls made from the loop below, so include-subfolders is asked of the
// entry's own folder alone. An entry with 5 messages and one unmarked subfolder with 3 gives (5 +
// 1) + (3 + 1) = 10.
HRESULT AsyncItemCount::GetElementCount(const SBinary& entryId, bool hasParent) {
  if (_abort) return MAPI_E_USER_CANCEL;
  TAVTrace->TRACE("Open current folder");
  ULONG objectType = 0;
  mapi::ComPtr<IUnknown> object;
  HRESULT hr = _msgStore->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, MAPI_BEST_ACCESS,
                                    &objectType, object.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Cannot open a folder: abort !");
    return hr;
  }
  mapi::ComPtr<IMAPIFolder> folder(static_cast<IMAPIFolder*>(object.Detach()));

  TAVTrace->TRACE("retrieve the name");
  mapi::Buffer<SPropValue> name;
  if (FAILED(HrGetOneProp(folder.Get(), PR_DISPLAY_NAME_A, name.Out()))) {
    TAVTrace->TRACE("cannot retrieve the name");
  } else {
    TAVTrace->TRACE(kDashes);
    TAVTrace->TRACE(name->Value.lpszA != nullptr ? name->Value.lpszA : "");
    TAVTrace->TRACE(kDashes);
  }

  bool includeSub = true;
  // The mark and the no-backup flag are read below the starting folder only: the entry itself is
  // counted even when it carries them.
  if (!_firstFold) {
    bool marked = false;
    bool noBackup = false;
    hr = ReadFlag(folder.Get(), PR_HOLLIN, true, &marked);
    if (SUCCEEDED(hr)) hr = ReadFlag(folder.Get(), PR_HOLLIN_NOBACKUP, false, &noBackup);
    if (FAILED(hr)) return hr;
    if (marked || noBackup) {
      TAVTrace->TRACE("No need to backup here");
      // S_OK lets the caller go on with the next sibling, while the early return leaves out this
      // folder and its subfolders.
      return S_OK;
    }
  } else {
    hr = ReadFlag(folder.Get(), PR_HOLLIN_INCLUDESUB, false, &includeSub);
    if (FAILED(hr)) return hr;
  }
  // Has to stay ahead of the recursion, or the first subfolder would be treated as a starting
  // folder.
  _firstFold = false;

  mapi::Buffer<SPropValue> count;
  hr = HrGetOneProp(folder.Get(), PR_CONTENT_COUNT, count.Out());
  if (FAILED(hr)) return hr;
  _currentItemCount += count->Value.l + 1;  // the folder itself counts as one item
  TAVTrace->TRACE("Nb items in folder : " + std::to_string(count->Value.l));
  TAVTrace->TRACE("TOTAL : " + std::to_string(_currentItemCount));

  if (!hasParent && !includeSub) {
    TAVTrace->TRACE("NOT Searching for subfolders.");
    return S_OK;
  }
  TAVTrace->TRACE("Searching for subfolders.");
  mapi::RowSet rows;
  hr = QuerySubfolders(TAVTrace, folder.Get(), &rows);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SBinary* child = SubfolderEntryId(rows[i]);
    hr = child == nullptr ? MAPI_E_NOT_FOUND : GetElementCount(*child, includeSub);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("Cannot count items on this folder");
      return hr;
    }
  }
  return S_OK;
}

}  // namespace QuarvelBackup
