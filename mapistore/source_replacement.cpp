// Source replacement: every source of a job is read through the one PST service of the
// temporary profile that the first source got; switching to a source points that service at
// the source's file and opens its store and top folder.
#include <string>

#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "mapistore/pst_format.h"
#include "mapistore/service_admin.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/profile_store.h"
#include "platform/win32/registry.h"

namespace QuarvelBackup {

HRESULT PSTBackup::ReplaceSourcePST(OPST* pstSource) {
  TraceScope scope(TAVTrace);
  if (pstSource == nullptr) {
    TAVTrace->TRACE_ERROR(ErrorTexts::kNoPstSource);
    throw AddSourcePSTException(ErrorTexts::kNoPstSource);
  }
  // The record has been made current already: this gives back only what it still holds.
  if (_currentPSTSource != nullptr) {
    _currentPSTSource->ReleaseMAPIFolder();
    _currentPSTSource->ReleaseMsgStore();
  }
  const MAPIUID* service = _currentPSTSource != nullptr ? _currentPSTSource->_MAPI_SERVICE_UID.Get() : nullptr;
  HRESULT hr = ReplacePSTFileFromUID(*pstSource, _profileName, service);
  if (FAILED(hr)) {
    _stop.store(false);
    _isBackupRunning.store(false);
    const std::string text = ErrorTexts::AddSourcePst(pstSource->_PSTName, _profileName, hr);
    TAVTrace->TRACE_ERROR(text);
    throw AddSourcePSTException(text);
  }
  hr = OpenPSTMsgStoreFromMAPIUD(*pstSource, true);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("KO while finding the new PST Source : " + HexResult(hr));
    // The code alone does not say which file another process holds.
    throw CannotAddPSTFileException(ErrorTexts::CannotOpenFileOf(pstSource->_PSTName, hr));
  }
  return hr;
}

HRESULT PSTBackup::ReplacePSTFileFromUID(const OPST& pst, const std::string& profileName, const MAPIUID* PSTsvUID) {
  TraceScope scope(TAVTrace);
  TAVTrace->TRACE("Replace PST file with : " + pst._PSTName);
  if (PSTsvUID == nullptr) {
    TAVTrace->TRACE_ERROR("No MAPIUID of the PST service given");
    return E_INVALIDARG;
  }
  // One registry transaction for the reads and the re-pointing, committed once the service
  // names the file: a commit that fails leaves the profile as it was and fails the call.
  win32::RegistryBatch profileChanges(win32::RegistryBatch::Kind::kWrite);
  mapi::ComPtr<IMsgServiceAdmin> serviceAdmin;
  HRESULT hr = OpenServiceAdmin(TAVTrace, profileName, &serviceAdmin);
  if (FAILED(hr)) return hr;
  // Only traced: the service's kind was fixed when the first source was attached.
  const LONG version = GetPSTVersion(pst);
  TAVTrace->TRACE(version == kUnicodePstFormat ? "Outlook 2003, create PST in UNICODE"
                                               : FormatChoiceTrace(version, _typeBackup == kMigrationJob));

  TAVTrace->TRACE("Add the PST file : " + pst._PSTName);
  hr = ConfigurePstPath(serviceAdmin.Get(), *PSTsvUID, pst._PSTName);
  hr = mapi::profiles::AfterCommit(hr, profileChanges.Commit());
  if (FAILED(hr)) TAVTrace->TRACE_ERROR("PST not created ! " + pst._PSTName + " error : " + HexResult(hr));
  return hr;
}

}  // namespace QuarvelBackup
