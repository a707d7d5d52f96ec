// The MAPI subsystem's entry points: starting and stopping it, logging on, and profile
// administration.
#pragma once

#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/imapisession.h"

// Starts MAPI for this process. Calls are counted: each successful MAPIInitialize needs one
// MAPIUninitialize. lpMapiInit may be null or point to a MAPIINIT_0 of version
// MAPI_INIT_VERSION with flags among MAPI_MULTITHREAD_NOTIFICATIONS, MAPI_NO_COINIT and
// MAPI_NT_SERVICE (accepted, nothing changes); MAPI_E_VERSION for another version,
// MAPI_E_UNKNOWN_FLAGS for other flags. The first call registers the built-in store providers.
HRESULT MAPIInitialize(LPVOID lpMapiInit);
// Undoes one MAPIInitialize; does nothing when MAPI is not started.
void MAPIUninitialize();

// Logs on to a profile. lpszProfileName names the profile (MAPI_E_LOGON_FAILED when it does
// not exist). Without a name, the default profile is used when MAPI_ALLOW_OTHERS,
// MAPI_LOGON_UI or MAPI_USE_DEFAULT is given (there is no logon dialog); else, or when there
// is no default profile, MAPI_E_LOGON_FAILED. The password and ulUIParam are ignored.
// MAPI_E_NOT_INITIALIZED before MAPIInitialize.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG flFlags,
                    LPMAPISESSION* lppSession);

// The profile administration object (ulFlags 0). MAPI_E_NOT_INITIALIZED before MAPIInitialize.
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
