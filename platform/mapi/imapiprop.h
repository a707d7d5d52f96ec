// IMAPIProp: the property interface of every MAPI object (stores, folders, messages,
// attachments, profile sections), and the two interfaces that add nothing to it.
//
// Buffers handed out (property arrays, tag arrays, problem arrays, errors) are MAPIAllocateBuffer
// blocks that the caller frees with MAPIFreeBuffer. A property that an object lacks comes back
// from GetProps as a PT_ERROR value of the same identifier holding MAPI_E_NOT_FOUND, and the
// call then returns MAPI_W_ERRORS_RETURNED.
#pragma once

#include "platform/mapi/iunknown.h"
#include "platform/mapi/mapi_flags.h"

class IMAPIProp : public IUnknown {
 public:
  // Extended information about the last failure hResult of this object; MAPI_E_NO_SUPPORT
  // where none is kept.
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    (void)hResult;
    (void)ulFlags;
    if (lppMAPIError != nullptr) *lppMAPIError = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Makes the changes of SetProps/DeleteProps (and of subobjects) permanent. ulFlags:
  // KEEP_OPEN_READONLY, KEEP_OPEN_READWRITE, FORCE_SAVE. Without a KEEP_OPEN flag the object may
  // not be changed again.
  virtual HRESULT SaveChanges(ULONG ulFlags) = 0;
  // Reads the properties named by lpPropTagArray (all of them when null) into one new buffer
  // of *lpcValues values. PT_UNSPECIFIED in a requested tag asks for the stored type; MAPI_UNICODE
  // in ulFlags makes such requests return PT_UNICODE text instead of PT_STRING8.
  virtual HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                           LPSPropValue* lppPropArray) = 0;
  // The tags of all properties of the object, in one new buffer.
  virtual HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
  // Opens a property through an interface (streams, subobjects); MAPI_E_NO_SUPPORT by default.
  virtual HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                               ULONG ulFlags, LPUNKNOWN* lppUnk) {
    (void)ulPropTag;
    (void)lpiid;
    (void)ulInterfaceOptions;
    (void)ulFlags;
    if (lppUnk != nullptr) *lppUnk = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Sets (adds or replaces) cValues properties. Per-property failures go into *lppProblems
  // (a new buffer, or null when there are none); lppProblems may be null.
  virtual HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                           LPSPropProblemArray* lppProblems) = 0;
  // Removes the named properties; absent ones are reported as problems (MAPI_E_NOT_FOUND) when
  // lppProblems is given, and are not an error of the call.
  virtual HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) = 0;
  // Copies all properties except lpExcludeProps to lpDestObj (an object of interface lpInterface).
  virtual HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                         ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                         LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    (void)ciidExclude;
    (void)rgiidExclude;
    (void)lpExcludeProps;
    (void)ulUIParam;
    (void)lpProgress;
    (void)lpInterface;
    (void)lpDestObj;
    (void)ulFlags;
    if (lppProblems != nullptr) *lppProblems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Copies the named properties to lpDestObj.
  virtual HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                            LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                            ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    (void)lpIncludeProps;
    (void)ulUIParam;
    (void)lpProgress;
    (void)lpInterface;
    (void)lpDestObj;
    (void)ulFlags;
    if (lppProblems != nullptr) *lppProblems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Names of named properties (identifiers 0x8000 and up) of the object's store.
  virtual HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                  ULONG ulFlags, ULONG* lpcPropNames,
                                  LPMAPINAMEID** lpppPropNames) {
    (void)lppPropTags;
    (void)lpPropSetGuid;
    (void)ulFlags;
    if (lpcPropNames != nullptr) *lpcPropNames = 0;
    if (lpppPropNames != nullptr) *lpppPropNames = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Identifiers of named properties; MAPI_CREATE maps names that are not yet known.
  virtual HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                  LPSPropTagArray* lppPropTags) {
    (void)cPropNames;
    (void)lppPropNames;
    (void)ulFlags;
    if (lppPropTags != nullptr) *lppPropTags = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  ~IMAPIProp() = default;
};
using LPMAPIPROP = IMAPIProp*;

// A profile section: the properties of one message service or provider in a profile, kept in
// the registry. Changes are written through at SetProps/DeleteProps; SaveChanges has nothing
// left to do.
class IProfSect : public IMAPIProp {
 protected:
  ~IProfSect() = default;
};
using LPPROFSECT = IProfSect*;

// An attachment of a message.
class IAttach : public IMAPIProp {
 protected:
  ~IAttach() = default;
};
using LPATTACH = IAttach*;
