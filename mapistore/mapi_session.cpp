// The job's MAPI session: starting and stopping MAPI, logging on to the temporary profile and
// off again. MAPI_NT_SERVICE is passed only when the host runs inside a Windows service.
#include <string>
#include <utility>

#include "engine/hex_text.h"
#include "engine/pst_backup.h"
#include "host/quarvel_configuration.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

bool StartedAsService() {
  return QuarvelCore::QuarvelConfiguration::StartType() == QuarvelCore::StartTypes::Service;
}

}  // namespace

HRESULT PSTBackup::MAPIInit() {
  TraceScope scope(TAVTrace);
  if (_bMAPIInitialized) {
    TAVTrace->TRACE("MAPI is already initialized");
    return S_OK;
  }
  TAVTrace->TRACE("MAPIInitialize");
  const bool service = StartedAsService();
  MAPIINIT_0 init{MAPI_INIT_VERSION, service ? MAPI_NO_COINIT | MAPI_NT_SERVICE : MAPI_NO_COINIT};
  const HRESULT hr = MAPIInitialize(&init);
  TAVTrace->TRACE(std::string("Mapi Flags : ") +
                  (service ? "MAPI_NO_COINIT | MAPI_NT_SERVICE" : "MAPI_NO_COINIT"));
  // Set whatever the result: a failed start ends the job, which is what stops further use.
  _bMAPIInitialized = true;
  return hr;
}

void PSTBackup::MAPIDeInit() {
  TraceScope scope(TAVTrace);
  if (!_bMAPIInitialized) {
    TAVTrace->TRACE("MAPI is already UNinitialized");
    return;
  }
  TAVTrace->TRACE("MAPIUnInitialize");
  MAPIUninitialize();
  _bMAPIInitialized = false;
}

HRESULT PSTBackup::OpenMAPISession(const std::string& profileName) {
  TraceScope scope(TAVTrace);
  if (!_bMAPIInitialized) {
    TAVTrace->TRACE("MAPIInitialize failed");
    TAVTrace->TRACE("hr=" + HexResult(MAPI_E_NOT_INITIALIZED));
    return MAPI_E_NOT_INITIALIZED;
  }
  if (_lpMAPISession != nullptr) {
    // A second logon would lose the first session and every store opened through it.
    TAVTrace->TRACE("A MAPI session is still open: closing it first");
    CloseMAPISession();
  }
  TAVTrace->TRACE("Making MAPILogon");
  const std::string name = profileName;  // MAPI takes the 8-bit form
  const ULONG flags = MAPI_EXTENDED | MAPI_NEW_SESSION | (StartedAsService() ? MAPI_NT_SERVICE : 0);
  const HRESULT hr = MAPILogonEx(0, name.c_str(), "", flags, &_lpMAPISession);
  if (FAILED(hr)) {
    if (_lpMAPISession != nullptr) std::exchange(_lpMAPISession, nullptr)->Release();
    TAVTrace->TRACE("hr=" + HexResult(hr));
    TAVTrace->TRACE(hr == MAPI_E_LOGON_FAILED ? "MAPI Logon failed" : "error occured while logon failed");
  } else {
    TAVTrace->TRACE("MAPILogon Successfull");
  }
  return hr;
}

HRESULT PSTBackup::CloseMAPISession() {
  TraceScope scope(TAVTrace);
  TAVTrace->TRACE("Making MAPILogoff");
  if (_lpMAPISession == nullptr) return S_OK;
  // Every store and folder opened through the session goes before the logoff.
  if (_pstSources != nullptr) _pstSources->ReleaseAllMAPIObjects();
  if (_pstTargetArray != nullptr) _pstTargetArray->ReleaseAllMAPIObjects();
  if (_currentPSTSource != nullptr) {
    // Normally one of the sources; a record kept from an earlier job is released too.
    _currentPSTSource->ReleaseMAPIFolder();
    _currentPSTSource->ReleaseMsgStore();
  }
  const HRESULT hr = _lpMAPISession->Logoff(0, 0, 0);
  if (FAILED(hr)) TAVTrace->TRACE_ERROR("Error " + std::to_string(hr));
  std::exchange(_lpMAPISession, nullptr)->Release();
  return hr;
}

}  // namespace QuarvelBackup
