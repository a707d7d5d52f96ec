// The list of folders to back up that the folder-marking client keeps on a store's top folder
// (PR_HOLLIN_FOLDERSEID): whole 24-byte entry identifiers, in processing order.
#include <span>
#include <string>

#include "engine/eid.h"
#include "engine/pst_backup.h"
#include "folders/marking_values.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

// Turns the bytes of PR_HOLLIN_FOLDERSEID into EID objects at the end of the caller's list.
// GetBackupFoldersEIDs reads the property from the top folder and passes its bytes to
// AppendListedFolders, which cuts them into 24-byte slices and gives each EID an identifier of its
// own. Entries added before a failed allocation stay in the list.
HRESULT PSTBackup::AppendListedFolders(std::span<const BYTE> value, EIDs* eids) {
  if (eids == nullptr) return E_INVALIDARG;
  // A trailing partial entry is dropped: 50 bytes give 50 / 24 = 2 entries, at offsets 0 and 24,
  // and the last 2 bytes are not read.
  const ULONG count = ListedFolderCount(static_cast<ULONG>(value.size()));
  for (ULONG i = 0; i < count; ++i) {
    OwnedBinary id;
    const SCODE sc = id.Assign(value.subspan(std::size_t{i} * kListedFolderIdSize, kListedFolderIdSize));
    if (FAILED(sc)) {
      TAVTrace->TRACE_ERROR("MAPIAllocateBuffer failed");
      return sc;
    }
    TAVTrace->TRACE_DUMP("ENTRYID : ", id.Bytes());
    auto eid = std::make_unique<EID>();
    eid->OwnEID(std::move(id));
    eids->Add(std::move(eid));
  }
  return S_OK;
}

HRESULT PSTBackup::GetBackupFoldersEIDs(IMAPIFolder* rootFolder, EIDs* eids) {
  TAVTrace->TRACE_ENTER();
  if (rootFolder == nullptr || eids == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("No folder");
    return E_INVALIDARG;
  }
  mapi::Buffer<SPropValue> prop;
  HRESULT hr = HrGetOneProp(rootFolder, PR_HOLLIN_FOLDERSEID, prop.Out());
  // A store without a list is a normal case: the call succeeds and eids stays as it was.
  if (hr == MAPI_E_NOT_FOUND) {
    TAVTrace->TRACE("No EIDs to work on");
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on HrGetOneProp for PR_HOLLIN_FOLDERSEID");
    return hr;
  }
  const SBinary& bin = prop->Value.bin;
  // A null pointer is paired with length 0, which makes the count 0: the call then succeeds and
  // adds nothing.
  hr = AppendListedFolders({bin.lpb, bin.lpb != nullptr ? bin.cb : 0}, eids);
  TAVTrace->TRACE_EXIT();
  return hr;
}

}  // namespace QuarvelBackup
