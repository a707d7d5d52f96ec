// OwnedBinary: an entry identifier (counted bytes) whose bytes are a MAPI buffer owned by the
// holder, freed with MAPIFreeBuffer exactly once.
#pragma once

#include <span>
#include <utility>

#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class OwnedBinary {
 public:
  OwnedBinary() = default;
  OwnedBinary(OwnedBinary&& other) noexcept
      : _cb(std::exchange(other._cb, 0)), _lpb(std::move(other._lpb)) {}
  OwnedBinary& operator=(OwnedBinary&& other) noexcept {
    _cb = std::exchange(other._cb, 0);
    _lpb = std::move(other._lpb);
    return *this;
  }

  ULONG cb() const { return _cb; }
  LPBYTE lpb() const { return _lpb.Get(); }
  std::span<const BYTE> Bytes() const { return {_lpb.Get(), _lpb ? _cb : 0}; }
  // A non-owning view for calls that read the identifier.
  SBinary View() const { return SBinary{_cb, _lpb.Get()}; }

  // Takes ownership of `mapiBuffer` (a MAPIAllocateBuffer block of at least cb bytes, or null)
  // after freeing the bytes held so far.
  void Reset(ULONG cb, LPBYTE mapiBuffer);
  void Reset() { Reset(0, nullptr); }
  // Replaces the bytes with a new MAPI buffer holding a copy of `bytes` (which may be this
  // owner's own bytes). Returns the allocation's result; the owner is empty after a failure.
  SCODE Assign(std::span<const BYTE> bytes);

 private:
  ULONG _cb = 0;
  mapi::Buffer<BYTE> _lpb;
};

}  // namespace QuarvelBackup
