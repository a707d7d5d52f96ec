// The profile administration steps shared by the operations that add and re-point PST
// services: reaching a profile's service administration, and pointing a service at a file.
#pragma once

#include <source_location>
#include <string>

#include "host/tav_trace_net.h"
#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/com_ptr.h"

namespace QuarvelBackup {

// The IMsgServiceAdmin of profile `profileName` (MAPIAdminProfiles, then AdminServices with no
// password and no user interface). Failures are traced (as lines of the calling operation) and
// returned.
HRESULT OpenServiceAdmin(const TAVTraceNetNS::TraceRef& trace, const std::string& profileName,
                         mapi::ComPtr<IMsgServiceAdmin>* serviceAdmin,
                         const std::source_location& where = std::source_location::current());

// ConfigureMsgService of `service` with one property, PR_PST_PATH_A = path, and no user
// interface. Returns its result.
HRESULT ConfigurePstPath(IMsgServiceAdmin* serviceAdmin, const MAPIUID& service, const std::string& path);

}  // namespace QuarvelBackup
