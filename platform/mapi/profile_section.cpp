#include "platform/mapi/profile_section.h"

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/profile_store.h"
#include "platform/mapi/ref_counted.h"

namespace mapi {
namespace {

// The value of tag among values: exact tag, any type for PT_UNSPECIFIED, or text in the other
// width (converted).
std::optional<PropValue> Lookup(const std::vector<PropValue>& values, ULONG tag) {
  const PropValue* sameId = nullptr;
  for (const PropValue& v : values) {
    if (v.Tag() == tag) return v;
    if (v.Id() == PROP_ID(tag) && sameId == nullptr) sameId = &v;
  }
  if (sameId == nullptr) return std::nullopt;
  const ULONG type = PROP_TYPE(tag);
  if (type == PT_UNSPECIFIED) return *sameId;
  if (type == PT_STRING8 && sameId->Type() == PT_UNICODE) return PropValue::String8(tag, *sameId->AsUtf8());
  if (type == PT_UNICODE && sameId->Type() == PT_STRING8) {
    return PropValue::Unicode(tag, Utf8ToUtf16(*sameId->AsString8()));
  }
  return std::nullopt;
}

HRESULT NewProblemArray(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out) {
  *out = nullptr;
  if (problems.empty()) return S_OK;
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(static_cast<ULONG>(problems.size()))), &block);
      FAILED(hr)) {
    return hr;
  }
  auto* array = static_cast<SPropProblemArray*>(block);
  array->cProblem = static_cast<ULONG>(problems.size());
  for (std::size_t i = 0; i < problems.size(); ++i) array->aProblem[i] = problems[i];
  *out = array;
  return S_OK;
}

class ProfileSection final : public RefCounted<IProfSect> {
 public:
  ProfileSection(std::string profile, const MAPIUID& uid, bool writable)
      : _profile(std::move(profile)), _uid(uid), _writable(writable) {}

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  HRESULT SaveChanges(ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IProfSect::SaveChanges");
    return S_OK;
  }

  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override {
    if (lpcValues == nullptr || lppPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpcValues = 0;
    *lppPropArray = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::GetProps");
    std::vector<PropValue> stored;
    if (HRESULT hr = profiles::ReadSection(_profile, _uid, &stored); FAILED(hr)) {
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    }
    if (lpPropTagArray == nullptr) return PropValuesToArray(stored, lpcValues, lppPropArray);
    std::vector<PropValue> out;
    bool missing = false;
    for (ULONG i = 0; i < lpPropTagArray->cValues; ++i) {
      ULONG tag = lpPropTagArray->aulPropTag[i];
      if ((ulFlags & MAPI_UNICODE) != 0 && PROP_TYPE(tag) == PT_STRING8) tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
      if (auto v = Lookup(stored, tag)) {
        out.push_back(std::move(*v));
      } else {
        out.push_back(PropValue::Error(tag, MAPI_E_NOT_FOUND));
        missing = true;
      }
    }
    HRESULT hr = PropValuesToArray(out, lpcValues, lppPropArray);
    if (FAILED(hr)) return hr;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  HRESULT GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) override {
    if (lppPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppPropTagArray = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::GetPropList");
    std::vector<PropValue> stored;
    if (HRESULT hr = profiles::ReadSection(_profile, _uid, &stored); FAILED(hr)) return hr;
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(stored.size()))), &block);
        FAILED(hr)) {
      return hr;
    }
    auto* tags = static_cast<SPropTagArray*>(block);
    tags->cValues = static_cast<ULONG>(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) tags->aulPropTag[i] = stored[i].Tag();
    *lppPropTagArray = tags;
    return S_OK;
  }

  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    if (cValues > 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::SetProps");
    if (!_writable) return MAPI_E_NO_ACCESS;
    std::vector<PropValue> values;
    std::vector<std::size_t> sourceIndex;
    std::vector<SPropProblem> problems;
    for (ULONG i = 0; i < cValues; ++i) {
      const ULONG type = PROP_TYPE(lpPropArray[i].ulPropTag);
      PropValue v = PropValue::FromSPropValue(lpPropArray[i]);
      if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT || v.IsError()) {
        problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_INVALID_TYPE});
        continue;
      }
      values.push_back(std::move(v));
      sourceIndex.push_back(i);
    }
    std::vector<std::size_t> failed;
    if (HRESULT hr = profiles::WriteSection(_profile, _uid, values, &failed); FAILED(hr)) {
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    }
    for (std::size_t f : failed) {
      const ULONG i = static_cast<ULONG>(sourceIndex[f]);
      problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_TYPE_NO_SUPPORT});
    }
    if (lppProblems != nullptr) return NewProblemArray(problems, lppProblems);
    return S_OK;
  }

  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    if (lpPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::DeleteProps");
    if (!_writable) return MAPI_E_NO_ACCESS;
    std::vector<ULONG> tags(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    std::vector<std::size_t> missing;
    if (HRESULT hr = profiles::DeleteFromSection(_profile, _uid, tags, &missing); FAILED(hr)) {
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    }
    std::vector<SPropProblem> problems;
    for (std::size_t i : missing) {
      problems.push_back(SPropProblem{static_cast<ULONG>(i), tags[i], MAPI_E_NOT_FOUND});
    }
    if (lppProblems != nullptr) return NewProblemArray(problems, lppProblems);
    return S_OK;
  }

 private:
  const std::string _profile;
  const MAPIUID _uid;
  const bool _writable;
};

}  // namespace

HRESULT OpenProfileSectionObject(const std::string& profile, const MAPIUID& uid, bool writable,
                                 LPCIID lpInterface, ComPtr<IProfSect>* section) {
  if (section == nullptr) return MAPI_E_INVALID_PARAMETER;
  section->Reset();
  if (lpInterface != nullptr && !(*lpInterface == IID_IProfSect || *lpInterface == IID_IMAPIProp ||
                                  *lpInterface == IID_IUnknown)) {
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  if (!profiles::SectionExists(profile, uid)) return MAPI_E_NOT_FOUND;
  *section = ComPtr<IProfSect>(MakeObject<ProfileSection>(profile, uid, writable).Detach());
  return S_OK;
}

}  // namespace mapi
