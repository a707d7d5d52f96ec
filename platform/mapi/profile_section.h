// The profile-section object (IProfSect) over a section in the registry, and the opener the
// administration objects and sessions share.
#pragma once

#include <string>

#include "platform/mapi/com_ptr.h"
#include "platform/mapi/imapiprop.h"

namespace mapi {

// Opens section uid of profile: read-only unless writable. lpInterface null, IID_IProfSect,
// IID_IMAPIProp or IID_IUnknown. MAPI_E_NOT_FOUND when the section does not exist.
HRESULT OpenProfileSectionObject(const std::string& profile, const MAPIUID& uid, bool writable,
                                 LPCIID lpInterface, ComPtr<IProfSect>* section);

}  // namespace mapi
