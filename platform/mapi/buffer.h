// Owners of MAPI memory: mapi::Buffer<T> for a MAPIAllocateBuffer block, mapi::RowSet for a row
// set (FreeProws) and mapi::AdrList for an address list (FreePadrlist).
#pragma once

#include <utility>

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_types.h"

namespace mapi {

template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(T* p) : _p(p) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      Reset();
      _p = std::exchange(other._p, nullptr);
    }
    return *this;
  }
  ~Buffer() { Reset(); }

  // A new block of sizeof(T) (or cb) bytes; null when memory is short.
  static Buffer Allocate(ULONG cb = sizeof(T)) {
    void* p = nullptr;
    if (FAILED(MAPIAllocateBuffer(cb, &p))) return Buffer();
    return Buffer(static_cast<T*>(p));
  }

  T* Get() const { return _p; }
  T* operator->() const { return _p; }
  T& operator*() const { return *_p; }
  T& operator[](std::size_t i) const { return _p[i]; }
  explicit operator bool() const { return _p != nullptr; }

  // Frees the block held and returns the slot for a call that hands one out.
  T** Out() {
    Reset();
    return &_p;
  }
  LPVOID* OutVoid() { return reinterpret_cast<LPVOID*>(Out()); }
  T* Detach() { return std::exchange(_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(_p, nullptr)) MAPIFreeBuffer(p);
  }

 private:
  T* _p = nullptr;
};

class RowSet {
 public:
  RowSet() = default;
  explicit RowSet(LPSRowSet rows) : _rows(rows) {}
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;
  RowSet(RowSet&& other) noexcept : _rows(std::exchange(other._rows, nullptr)) {}
  RowSet& operator=(RowSet&& other) noexcept;
  ~RowSet() { Reset(); }

  LPSRowSet Get() const { return _rows; }
  LPSRowSet operator->() const { return _rows; }
  explicit operator bool() const { return _rows != nullptr; }
  // 0 when no set is held.
  ULONG Count() const { return _rows == nullptr ? 0 : _rows->cRows; }
  SRow& operator[](ULONG i) const { return _rows->aRow[i]; }

  LPSRowSet* Out() {
    Reset();
    return &_rows;
  }
  LPSRowSet Detach() { return std::exchange(_rows, nullptr); }
  void Reset();

 private:
  LPSRowSet _rows = nullptr;
};

class AdrList {
 public:
  AdrList() = default;
  explicit AdrList(LPADRLIST list) : _list(list) {}
  AdrList(const AdrList&) = delete;
  AdrList& operator=(const AdrList&) = delete;
  AdrList(AdrList&& other) noexcept : _list(std::exchange(other._list, nullptr)) {}
  AdrList& operator=(AdrList&& other) noexcept;
  ~AdrList() { Reset(); }

  LPADRLIST Get() const { return _list; }
  LPADRLIST operator->() const { return _list; }
  LPADRLIST* Out() {
    Reset();
    return &_list;
  }
  LPADRLIST Detach() { return std::exchange(_list, nullptr); }
  void Reset();

 private:
  LPADRLIST _list = nullptr;
};

}  // namespace mapi
