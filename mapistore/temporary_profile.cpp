// The job's temporary profile: created through the MAPI profile administration, deleted
// straight from the registry so that deletion works with MAPI started or not.
#include <string>

#include "engine/hex_text.h"
#include "engine/pst_backup.h"
#include "mapistore/profile_key.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/last_error.h"
#include "platform/win32/registry.h"

namespace QuarvelBackup {

bool PSTBackup::CreateProfile(const std::string& szProfile) {
  TraceScope scope(TAVTrace);
  mapi::ComPtr<IProfAdmin> profAdmin;
  HRESULT hr = MAPIAdminProfiles(0, profAdmin.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error getting IProfAdmin interface.");
    scope.ExitWith(" hRes = " + HexResult(hr));
    return false;
  }
  const std::string name = szProfile;  // MAPI takes the 8-bit form
  // No password, no user interface, not the default profile.
  hr = profAdmin->CreateProfile(name.c_str(), nullptr, 0, 0);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error creating profile.");
    scope.ExitWith(" hRes = " + HexResult(hr));
    return false;
  }
  return true;
}

bool PSTBackup::DeleteProfile(const std::string& profileName) {
  TraceScope scope(TAVTrace);
  // An empty name would name the key of all profiles, a backslash a key inside another one.
  if (profileName.empty() || profileName.find('\\') != std::string::npos) {
    TAVTrace->TRACE_ERROR("Not a profile name: '" + profileName + "'");
    scope.ExitWith("Return FALSE");
    return false;
  }
  const LONG rc = RegDeleteTreeA(HKEY_CURRENT_USER, ProfileRegistryKey(profileName).c_str());
  if (rc != ERROR_SUCCESS) {
    TAVTrace->TRACE_ERROR(win32::SystemErrorText(static_cast<DWORD>(rc)));
    scope.ExitWith("Return FALSE");
    return false;
  }
  scope.ExitWith("Return TRUE");
  return true;
}

}  // namespace QuarvelBackup
