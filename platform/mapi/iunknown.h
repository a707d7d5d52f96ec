// IUnknown: reference counting and interface discovery, the base of every MAPI interface.
// Objects are created with a count of 1 owned by the receiver; Release frees the object when the
// count reaches 0. mapi::ComPtr (platform/mapi/com_ptr.h) owns one reference.
#pragma once

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_types.h"

class IUnknown {
 public:
  // Writes a new reference for interface riid into *ppvObj and returns S_OK, or writes null and
  // returns MAPI_E_INTERFACE_NOT_SUPPORTED (E_NOINTERFACE).
  virtual HRESULT QueryInterface(REFIID riid, LPVOID* ppvObj) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Progress callback of long operations (CopyMessages, CopyTo, ...). No implementation of this
// system displays progress; callers pass null.
class IMAPIProgress : public IUnknown {
 public:
  virtual HRESULT Progress(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
  virtual HRESULT GetFlags(ULONG* lpulFlags) = 0;
  virtual HRESULT GetMax(ULONG* lpulMax) = 0;
  virtual HRESULT GetMin(ULONG* lpulMin) = 0;
  virtual HRESULT SetLimits(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) = 0;

 protected:
  ~IMAPIProgress() = default;
};
using LPMAPIPROGRESS = IMAPIProgress*;
