/*
 * Opens the service administration of a named profile and, through that interface, points one of
 * its services at a file. Neither function commits a registry batch; that stays with the caller.
 */
#include "mapistore/service_admin.h"

#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

HRESULT OpenServiceAdmin(const TAVTraceNetNS::TraceRef& trace, const std::string& profileName,
                         mapi::ComPtr<IMsgServiceAdmin>* serviceAdmin, const std::source_location& where) {
  // Needed only to reach the service administration, and released on return.
  mapi::ComPtr<IProfAdmin> profAdmin;
  HRESULT hr = MAPIAdminProfiles(0, profAdmin.Out());
  if (FAILED(hr)) {
    trace->TRACE_ERROR("Error while retrieving an IProfAdmin interface.", where);
    return hr;
  }
  const std::string profile = profileName;  // MAPI takes the 8-bit form
  hr = profAdmin->AdminServices(profile.c_str(), nullptr, 0, 0, serviceAdmin->Out());
  if (FAILED(hr)) trace->TRACE_ERROR("Error while retrieving an IMsgServiceAdmin interface.", where);
  return hr;
}

HRESULT ConfigurePstPath(IMsgServiceAdmin* serviceAdmin, const MAPIUID& service, const std::string& path) {
  // The call takes non-const pointers, so it gets local copies that live until it returns.
  MAPIUID uid = service;
  std::string text = path;  // MAPI takes the 8-bit form
  SPropValue pathValue{};
  pathValue.ulPropTag = PR_PST_PATH_A;
  pathValue.Value.lpszA = text.data();
  return serviceAdmin->ConfigureMsgService(&uid, 0, 0, 1, &pathValue);
}

}  // namespace QuarvelBackup
