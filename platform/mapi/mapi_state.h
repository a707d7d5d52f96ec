// Process-wide state of the MAPI subsystem (MAPIInitialize count) and the administration
// objects that MAPIAdminProfiles, IProfAdmin::AdminServices and sessions hand out.
#pragma once

#include <string>

#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/com_ptr.h"

namespace mapi {

// Whether MAPIInitialize has been called more often than MAPIUninitialize.
bool IsMapiInitialized();

ComPtr<IProfAdmin> NewProfAdmin();
// The service administration of an existing profile.
ComPtr<IMsgServiceAdmin> NewMsgServiceAdmin(const std::string& profile);

}  // namespace mapi
