// mapi::ComPtr<T>: owns one reference to a MAPI interface and releases it.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/mapi/iunknown.h"

namespace mapi {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller owns (no AddRef).
  explicit ComPtr(T* p) : _p(p) {}
  ComPtr(const ComPtr& other) : _p(other._p) {
    if (_p != nullptr) _p->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
  // From an owner of a derived class (an implementation to its interface).
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ComPtr(ComPtr<U>&& other) noexcept : _p(other.Detach()) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(_p, other._p);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // A new owner of p that adds a reference of its own.
  static ComPtr Share(T* p) {
    if (p != nullptr) p->AddRef();
    return ComPtr(p);
  }

  T* Get() const { return _p; }
  T* operator->() const { return _p; }
  T& operator*() const { return *_p; }
  explicit operator bool() const { return _p != nullptr; }

  // Releases the reference held and returns the slot for a call that hands one out.
  T** Out() {
    Reset();
    return &_p;
  }
  // For calls taking LPUNKNOWN* / LPVOID* out arguments.
  LPUNKNOWN* OutUnknown() { return reinterpret_cast<LPUNKNOWN*>(Out()); }
  LPVOID* OutVoid() { return reinterpret_cast<LPVOID*>(Out()); }

  // Gives up ownership without releasing.
  T* Detach() { return std::exchange(_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(_p, nullptr)) p->Release();
  }

  // Another interface of the object (QueryInterface); null when not supported.
  template <class U>
  ComPtr<U> As(REFIID iid) const {
    ComPtr<U> result;
    if (_p != nullptr) {
      void* out = nullptr;
      if (SUCCEEDED(_p->QueryInterface(iid, &out))) result = ComPtr<U>(static_cast<U*>(out));
    }
    return result;
  }

 private:
  T* _p = nullptr;
};

}  // namespace mapi
