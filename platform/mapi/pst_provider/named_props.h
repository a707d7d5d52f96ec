// Named properties of a PST store through MAPI: GetNamesFromIDs and GetIDsFromNames over the
// file's name-to-id map, shared by the store and all its objects. Mapping new names
// (MAPI_CREATE) is a change of the store.
#pragma once

#include "platform/mapi/mapi_types.h"
#include "platform/mapi/pst_provider/store_context.h"

namespace mapi::pst_provider {

// IMAPIProp::GetNamesFromIDs. *lppPropTags null asks for every named property of the store
// (of property set lpPropSetGuid when given), and then receives their tags. A tag without a
// name gives a null entry and MAPI_W_ERRORS_RETURNED.
HRESULT NamesFromIds(StoreContext& context, LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                     ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames);

// IMAPIProp::GetIDsFromNames: PT_UNSPECIFIED tags of the identifiers; a name the store has
// not mapped gives PT_ERROR and MAPI_W_ERRORS_RETURNED (MAPI_CREATE is refused as a change).
// No names (cPropNames 0, lppPropNames null) asks for every named property's tag.
HRESULT IdsFromNames(StoreContext& context, LastError& error, ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                     ULONG ulFlags, LPSPropTagArray* lppPropTags);

}  // namespace mapi::pst_provider
