// The IMAPIProp read and write rules over properties kept as mapi::PropValue, for objects that
// hold their properties in memory (profile sections, the store provider's folders, messages and
// attachments): what GetProps, GetPropList, SetProps and DeleteProps return, in MAPI buffers.
#pragma once

#include <vector>

#include "platform/mapi/prop_value.h"

namespace mapi {

// The value of tag among stored: the exact tag; any type of the identifier when tag's type is
// PT_UNSPECIFIED; text stored in the other width (PT_STRING8 / PT_UNICODE), converted. Values
// of type PT_ERROR are not found.
std::optional<PropValue> LookupProp(const std::vector<PropValue>& stored, ULONG tag);

// GetProps: all stored values when tags is null, else one value per tag in order, a missing one
// as PT_ERROR MAPI_E_NOT_FOUND (the result is then MAPI_W_ERRORS_RETURNED). MAPI_UNICODE in
// ulFlags asks PT_STRING8 and PT_UNSPECIFIED text as PT_UNICODE.
HRESULT GetPropsFrom(const std::vector<PropValue>& stored, const SPropTagArray* tags, ULONG ulFlags,
                     ULONG* lpcValues, LPSPropValue* lppPropArray);
// GetPropList: the tags of the stored values, in one new buffer.
HRESULT PropTagsOf(const std::vector<PropValue>& stored, LPSPropTagArray* lppPropTagArray);
// SetProps: each value replaces any stored value of its identifier. PT_ERROR, PT_NULL,
// PT_OBJECT and unknown types are problems (MAPI_E_INVALID_TYPE) and are not stored.
void SetPropsInto(std::vector<PropValue>& stored, ULONG cValues, const SPropValue* values,
                  std::vector<SPropProblem>* problems);
// DeleteProps: removes the values of each tag (any type for PT_UNSPECIFIED); absent ones are
// problems (MAPI_E_NOT_FOUND).
void DeletePropsFrom(std::vector<PropValue>& stored, const SPropTagArray& tags, std::vector<SPropProblem>* problems);
// A problem array in a new buffer, or null when there are no problems; lppProblems may be null.
HRESULT HandOutProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* lppProblems);

}  // namespace mapi
