// PstPropObject<Interface>: the IMAPIProp part that the PST store, its folders, messages and
// attachments share. Their properties are read when the object is opened and kept as
// mapi::PropValue; changes are refused (read-only stores: MAPI_E_NO_ACCESS; otherwise changing
// PST files is not available in this build: MAPI_E_NO_SUPPORT); named properties go through the
// file's name-to-id map; failures keep their reason for GetLastError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/named_props.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/ref_counted.h"

namespace mapi::pst_provider {

template <class Interface>
class PstPropObject : public RefCounted<Interface> {
 public:
  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
    return _error.Get(hResult, ulFlags, lppMAPIError);
  }
  // Nothing of an opened object can have changed in this build.
  HRESULT SaveChanges(ULONG) override {
    QUARVEL_MAPI_FAULT_POINT(Name("SaveChanges").c_str());
    return S_OK;
  }
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override {
    if (lppPropArray != nullptr) *lppPropArray = nullptr;
    QUARVEL_MAPI_FAULT_POINT(Name("GetProps").c_str());
    if (const HRESULT hr = PrepareProps(lpPropTagArray); FAILED(hr)) return hr;
    return GetPropsFrom(_props, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  }
  HRESULT GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) override {
    if (lppPropTagArray != nullptr) *lppPropTagArray = nullptr;
    QUARVEL_MAPI_FAULT_POINT(Name("GetPropList").c_str());
    return PropTagsOf(ListedProps(), lppPropTagArray);
  }
  HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    QUARVEL_MAPI_FAULT_POINT(Name("SetProps").c_str());
    return RefuseChange(*_context, _error, Name("SetProps").c_str());
  }
  HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray* lppProblems) override {
    if (lppProblems != nullptr) *lppProblems = nullptr;
    QUARVEL_MAPI_FAULT_POINT(Name("DeleteProps").c_str());
    return RefuseChange(*_context, _error, Name("DeleteProps").c_str());
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override {
    QUARVEL_MAPI_FAULT_POINT(Name("GetNamesFromIDs").c_str());
    return NamesFromIds(*_context, lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
  }
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override {
    QUARVEL_MAPI_FAULT_POINT(Name("GetIDsFromNames").c_str());
    return IdsFromNames(*_context, _error, cPropNames, lppPropNames, ulFlags, lppPropTags);
  }

 protected:
  // interfaceName: "IMAPIFolder", ... (the prefix of the fault-point and error names).
  PstPropObject(std::shared_ptr<StoreContext> context, const char* interfaceName)
      : _context(std::move(context)), _interfaceName(interfaceName) {}

  // Reads values that are left in the file until asked for; tags null asks for all.
  virtual HRESULT PrepareProps(const SPropTagArray* tags) {
    (void)tags;
    return S_OK;
  }
  // What GetPropList lists.
  virtual std::vector<PropValue> ListedProps() const { return _props; }

  // "Interface::method" (for fault points and error texts, within one expression).
  std::string Name(const char* method) const { return std::string(_interfaceName) + "::" + method; }

  const std::shared_ptr<StoreContext> _context;
  std::vector<PropValue> _props;
  LastError _error;

 private:
  const char* const _interfaceName;
};

}  // namespace mapi::pst_provider
