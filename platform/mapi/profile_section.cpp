/*
 * Presents one registry-backed profile section as an IProfSect object. The object holds just the
 * profile name, the section UID and a write flag; property calls go to the profiles store each
 * time, so changes made elsewhere show up in the next read. OpenProfileSectionObject checks the
 * requested interface and that the section exists before creating the object. The section can
 * still disappear later, so the methods have to cope with a missing key.
 */
#include "platform/mapi/profile_section.h"

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/profile_store.h"
#include "platform/mapi/ref_counted.h"

namespace mapi {
namespace {

class ProfileSection final : public RefCounted<IProfSect> {
 public:
  ProfileSection(std::string profile, const MAPIUID& uid, bool writable)
      : _profile(std::move(profile)), _uid(uid), _writable(writable) {}

  // Reports success with a null error structure, meaning there are no further details.
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  // Nothing is pending here, because SetProps and DeleteProps write to the store at once.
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
      // The section existed when the object was opened, so not finding it now means it was deleted
      // in the meantime.
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    }
    return GetPropsFrom(stored, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  }

  HRESULT GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) override {
    if (lppPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppPropTagArray = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::GetPropList");
    std::vector<PropValue> stored;
    if (HRESULT hr = profiles::ReadSection(_profile, _uid, &stored); FAILED(hr)) return hr;
    return PropTagsOf(stored, lppPropTagArray);
  }

  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    if (cValues > 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    QUARVEL_MAPI_FAULT_POINT("IProfSect::SetProps");
    if (!_writable) return MAPI_E_NO_ACCESS;
    std::vector<PropValue> values;
    // Maps positions in values back to the caller's array, since rejected entries leave gaps. If
    // entry 0 is PT_NULL and entries 1 and 2 are good, this holds {1, 2}, and a store failure at
    // position 0 is reported for entry 1.
    std::vector<std::size_t> sourceIndex;
    std::vector<SPropProblem> problems;
    for (ULONG i = 0; i < cValues; ++i) {
      const ULONG type = PROP_TYPE(lpPropArray[i].ulPropTag);
      PropValue v = PropValue::FromSPropValue(lpPropArray[i]);
      // A bad entry becomes a problem record and the rest are still written, so one wrong type
      // does not fail the whole call.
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
    // These are appended after the entries rejected above, so the problem list is not necessarily
    // in index order.
    for (std::size_t f : failed) {
      const ULONG i = static_cast<ULONG>(sourceIndex[f]);
      problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_TYPE_NO_SUPPORT});
    }
    return HandOutProblems(problems, lppProblems);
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
    // The store reports positions in tags, which match the caller's array one for one, so no
    // mapping is needed.
    for (std::size_t i : missing) {
      problems.push_back(SPropProblem{static_cast<ULONG>(i), tags[i], MAPI_E_NOT_FOUND});
    }
    return HandOutProblems(problems, lppProblems);
  }

 private:
  const std::string _profile;
  const MAPIUID _uid;
  // Fixed at opening; SetProps and DeleteProps give MAPI_E_NO_ACCESS when it is false.
  const bool _writable;
};

}  // namespace

HRESULT OpenProfileSectionObject(const std::string& profile, const MAPIUID& uid, bool writable,
                                 LPCIID lpInterface, ComPtr<IProfSect>* section) {
  if (section == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Cleared before the other checks, so a failed open does not leave an earlier object in place.
  section->Reset();
  if (lpInterface != nullptr && !(*lpInterface == IID_IProfSect || *lpInterface == IID_IMAPIProp ||
                                  *lpInterface == IID_IUnknown)) {
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  if (!profiles::SectionExists(profile, uid)) return MAPI_E_NOT_FOUND;
  *section = MakeObject<ProfileSection>(profile, uid, writable);
  return S_OK;
}

}  // namespace mapi
