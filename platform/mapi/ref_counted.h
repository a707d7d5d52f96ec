// mapi::RefCounted<Interface>: the IUnknown part of an implementation (thread-safe count,
// QueryInterface over the interface's chain of bases), and mapi::MakeObject to create one.
//
//   class Folder final : public mapi::RefCounted<IMAPIFolder> { ... };
//   mapi::ComPtr<Folder> folder = mapi::MakeObject<Folder>(args...);
//
// QueryInterface answers IID_IUnknown and every interface from Interface up to IUnknown
// (IMAPIFolder: IID_IMAPIFolder, IID_IMAPIContainer, IID_IMAPIProp); a class offering more
// overrides FindInterface.
#pragma once

#include <atomic>
#include <utility>

#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/com_ptr.h"
#include "platform/mapi/imapisession.h"

namespace mapi {

// InterfaceChain<I>::Matches(iid): iid names I or one of its MAPI bases.
template <class I>
struct InterfaceChain;

template <>
struct InterfaceChain<IUnknown> {
  static bool Matches(REFIID iid) { return iid == IID_IUnknown; }
};

#define QUARVEL_MAPI_INTERFACE_CHAIN(I, Base, Iid)                                       \
  template <>                                                                            \
  struct InterfaceChain<I> {                                                             \
    static bool Matches(REFIID iid) { return iid == Iid || InterfaceChain<Base>::Matches(iid); } \
  }

QUARVEL_MAPI_INTERFACE_CHAIN(IMAPIProp, IUnknown, IID_IMAPIProp);
QUARVEL_MAPI_INTERFACE_CHAIN(IProfSect, IMAPIProp, IID_IProfSect);
QUARVEL_MAPI_INTERFACE_CHAIN(IAttach, IMAPIProp, IID_IAttachment);
QUARVEL_MAPI_INTERFACE_CHAIN(IMessage, IMAPIProp, IID_IMessage);
QUARVEL_MAPI_INTERFACE_CHAIN(IMsgStore, IMAPIProp, IID_IMsgStore);
QUARVEL_MAPI_INTERFACE_CHAIN(IMAPIContainer, IMAPIProp, IID_IMAPIContainer);
QUARVEL_MAPI_INTERFACE_CHAIN(IMAPIFolder, IMAPIContainer, IID_IMAPIFolder);
QUARVEL_MAPI_INTERFACE_CHAIN(IMAPITable, IUnknown, IID_IMAPITable);
QUARVEL_MAPI_INTERFACE_CHAIN(IMAPISession, IUnknown, IID_IMAPISession);
QUARVEL_MAPI_INTERFACE_CHAIN(IProfAdmin, IUnknown, IID_IProfAdmin);
QUARVEL_MAPI_INTERFACE_CHAIN(IMsgServiceAdmin, IUnknown, IID_IMsgServiceAdmin);
QUARVEL_MAPI_INTERFACE_CHAIN(IProviderAdmin, IUnknown, IID_IProviderAdmin);
QUARVEL_MAPI_INTERFACE_CHAIN(IOpenSectionHack, IUnknown, IID_IOpenSectionHack);

#undef QUARVEL_MAPI_INTERFACE_CHAIN

template <class Interface>
class RefCounted : public Interface {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  HRESULT QueryInterface(REFIID riid, LPVOID* ppvObj) override {
    if (ppvObj == nullptr) return MAPI_E_INVALID_PARAMETER;
    *ppvObj = nullptr;
    IUnknown* found = FindInterface(riid);
    if (found == nullptr) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    found->AddRef();
    *ppvObj = found;
    return S_OK;
  }
  ULONG AddRef() override { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

  // The object (or a companion object) that serves riid, without a new reference; null when
  // none does.
  virtual IUnknown* FindInterface(REFIID riid) {
    if (InterfaceChain<Interface>::Matches(riid)) return static_cast<Interface*>(this);
    return nullptr;
  }

 private:
  std::atomic<ULONG> _refs{1};
};

// A new object with one reference, owned by the result.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Hands an owned reference out through a MAPI out argument (LPMAPITABLE*, LPUNKNOWN*, ...).
template <class Out, class T>
HRESULT HandOut(ComPtr<T> object, Out** out) {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = object.Detach();
  return S_OK;
}

}  // namespace mapi
