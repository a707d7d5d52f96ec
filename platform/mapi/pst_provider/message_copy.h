// The copy of one message through MAPI calls only, as IMAPIFolder::CopyMessages makes it: all
// properties (identifiers and computed ones excepted), named properties remapped into the
// target store's own map (GetNamesFromIDs, then GetIDsFromNames with MAPI_CREATE), the
// recipients, and every attachment with its data or its embedded message, to any depth.
// The source and the target may belong to stores of any provider.
#pragma once

#include <string>

#include "platform/mapi/store_interfaces.h"

namespace mapi::pst_provider {

// Properties a copy leaves to its target, which computes or assigns them itself (identifiers,
// sizes, PR_HASATTACH, access, table identifiers).
bool IsTargetOwned(ULONG id);

// Copies source's properties, recipients and attachments into target and saves the target's
// attachments; the caller saves target (SaveChanges) itself.
HRESULT CopyMessageContent(IMessage* source, IMessage* target);

// A new message in destination holding a copy of source, saved. On failure *why (when given)
// receives the extended error text of the target message or folder.
HRESULT CopyMessageInto(IMessage* source, IMAPIFolder* destination, std::string* why = nullptr);

}  // namespace mapi::pst_provider
