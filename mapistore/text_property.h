// Reading and writing single 8-bit text and binary properties of MAPI objects, as the store
// and folder operations of the job need them.
#pragma once

#include <cstddef>
#include <string>

#include "engine/mapi_buffer.h"
#include "platform/mapi/mapi_types.h"

class IMAPIProp;

namespace QuarvelBackup {

// The text of property `tag` (a PT_STRING8 tag) of `object`, cut to maxChars characters.
// E_INVALIDARG for a null argument; otherwise the result of HrGetOneProp (MAPI_E_NOT_FOUND
// when the property is absent), *text untouched on failure.
HRESULT GetTextProperty(IMAPIProp* object, ULONG tag, std::string* text,
                        std::size_t maxChars = std::string::npos);

// Sets property `tag` (PT_STRING8) of `object` to `text`.
HRESULT SetTextProperty(IMAPIProp* object, ULONG tag, const std::string& text);

// The bytes of property `tag` (a PT_BINARY tag) of `object` in a new MAPI buffer.
// E_INVALIDARG for a null argument; the result of HrGetOneProp or of the allocation otherwise.
HRESULT GetBinaryProperty(IMAPIProp* object, ULONG tag, OwnedBinary* bytes);

}  // namespace QuarvelBackup
