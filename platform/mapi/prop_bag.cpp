/*
 * Answers property reads and edits on a caller-held vector of PropValue. Reads go through
 * LookupProp, which also converts between the two text widths, and leave in MAPI buffers that the
 * caller frees; edits change the vector in place and collect refusals as SPropProblem entries,
 * which HandOutProblems turns into a buffer. SetPropsInto keeps one value per identifier among
 * those it touches, and the lookups lean on that.
 */
#include "platform/mapi/prop_bag.h"

#include <algorithm>

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_flags.h"

namespace mapi {

std::optional<PropValue> LookupProp(const std::vector<PropValue>& stored, ULONG tag) {
  // Fallback for when no exact tag turns up; the first value with the identifier wins.
  const PropValue* sameId = nullptr;
  for (const PropValue& v : stored) {
    if (v.IsError()) continue;
    if (v.Tag() == tag) return v;
    if (v.Id() == PROP_ID(tag) && sameId == nullptr) sameId = &v;
  }
  if (sameId == nullptr) return std::nullopt;
  const ULONG type = PROP_TYPE(tag);
  if (type == PT_UNSPECIFIED) return *sameId;
  // The result carries the requested tag, so asking for 0x3001001F when 0x3001001E is stored
  // yields a PT_UNICODE value. Other type mismatches count as absent.
  if (type == PT_STRING8 && sameId->Type() == PT_UNICODE) return PropValue::String8(tag, *sameId->AsUtf8());
  if (type == PT_UNICODE && sameId->Type() == PT_STRING8) {
    return PropValue::Unicode(tag, Utf8ToUtf16(*sameId->AsString8()));
  }
  return std::nullopt;
}

HRESULT GetPropsFrom(const std::vector<PropValue>& stored, const SPropTagArray* tags, ULONG ulFlags,
                     ULONG* lpcValues, LPSPropValue* lppPropArray) {
  if (lpcValues == nullptr || lppPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lpcValues = 0;
  *lppPropArray = nullptr;
  const bool unicode = (ulFlags & MAPI_UNICODE) != 0;
  auto widen = [&](PropValue v) {
    if (unicode && v.Type() == PT_STRING8) return PropValue::Unicode(v.Tag(), Utf8ToUtf16(*v.AsString8()));
    return v;
  };
  std::vector<PropValue> out;
  bool missing = false;
  if (tags == nullptr) {
    for (const PropValue& v : stored) out.push_back(widen(v));
  } else {
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      // Changing the tag before the lookup makes LookupProp do the conversion, so only
      // PT_UNSPECIFIED requests still need widen afterwards.
      if (unicode && PROP_TYPE(tag) == PT_STRING8) tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
      if (auto v = LookupProp(stored, tag)) {
        out.push_back(PROP_TYPE(tag) == PT_UNSPECIFIED ? widen(std::move(*v)) : std::move(*v));
      } else {
        // A placeholder keeps the output in step with the requested tags: entry i answers tag i.
        out.push_back(PropValue::Error(tag, MAPI_E_NOT_FOUND));
        missing = true;
      }
    }
  }
  HRESULT hr = PropValuesToArray(out, lpcValues, lppPropArray);
  if (FAILED(hr)) return hr;
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropTagsOf(const std::vector<PropValue>& stored, LPSPropTagArray* lppPropTagArray) {
  if (lppPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppPropTagArray = nullptr;
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(stored.size()))), &block);
      FAILED(hr)) {
    return hr;
  }
  auto* tags = static_cast<SPropTagArray*>(block);
  tags->cValues = static_cast<ULONG>(stored.size());
  // The tags show the types as stored; text is not widened here as GetPropsFrom can do.
  for (std::size_t i = 0; i < stored.size(); ++i) tags->aulPropTag[i] = stored[i].Tag();
  *lppPropTagArray = tags;
  return S_OK;
}

void SetPropsInto(std::vector<PropValue>& stored, ULONG cValues, const SPropValue* values,
                  std::vector<SPropProblem>* problems) {
  if (values == nullptr) return;
  for (ULONG i = 0; i < cValues; ++i) {
    const ULONG type = PROP_TYPE(values[i].ulPropTag);
    PropValue v = PropValue::FromSPropValue(values[i]);
    // v.IsError() also catches what FromSPropValue could not convert, such as an unsupported type
    // or a null GUID pointer.
    if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT || type == PT_UNSPECIFIED || v.IsError()) {
      if (problems != nullptr) problems->push_back(SPropProblem{i, values[i].ulPropTag, MAPI_E_INVALID_TYPE});
      continue;
    }
    // Comparing identifiers, not tags, lets a value replace one of another type. The new value
    // goes to the end, and the later of two duplicates in one call wins.
    std::erase_if(stored, [&](const PropValue& old) { return old.Id() == v.Id(); });
    stored.push_back(std::move(v));
  }
}

void DeletePropsFrom(std::vector<PropValue>& stored, const SPropTagArray& tags, std::vector<SPropProblem>* problems) {
  for (ULONG i = 0; i < tags.cValues; ++i) {
    const ULONG tag = tags.aulPropTag[i];
    const bool anyType = PROP_TYPE(tag) == PT_UNSPECIFIED;
    const std::size_t removed = std::erase_if(stored, [&](const PropValue& v) {
      // A typed tag must match exactly: unlike LookupProp, a PT_STRING8 tag does not reach a
      // PT_UNICODE value. A tag repeated in the array is reported as missing the second time.
      return anyType ? v.Id() == PROP_ID(tag) : v.Tag() == tag;
    });
    if (removed == 0 && problems != nullptr) problems->push_back(SPropProblem{i, tag, MAPI_E_NOT_FOUND});
  }
}

HRESULT HandOutProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* lppProblems) {
  // The caller did not ask for details, so the problems are dropped and the call still succeeds.
  if (lppProblems == nullptr) return S_OK;
  *lppProblems = nullptr;
  if (problems.empty()) return S_OK;
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(static_cast<ULONG>(problems.size()))), &block);
      FAILED(hr)) {
    return hr;
  }
  auto* array = static_cast<SPropProblemArray*>(block);
  array->cProblem = static_cast<ULONG>(problems.size());
  for (std::size_t i = 0; i < problems.size(); ++i) array->aProblem[i] = problems[i];
  *lppProblems = array;
  return S_OK;
}

}  // namespace mapi
