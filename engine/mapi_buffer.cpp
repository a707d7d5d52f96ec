/*
 * Fills an OwnedBinary by taking over a MAPI buffer or by copying bytes into a new one.
 */
#include "engine/mapi_buffer.h"

#include <cstring>

namespace QuarvelBackup {

void OwnedBinary::Reset(ULONG cb, LPBYTE mapiBuffer) {
  _lpb = mapi::Buffer<BYTE>(mapiBuffer);
  _cb = mapiBuffer != nullptr ? cb : 0;
}

SCODE OwnedBinary::Assign(std::span<const BYTE> bytes) {
  LPVOID block = nullptr;
  const SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(bytes.size()), &block);
  if (FAILED(sc) || block == nullptr) {
    // A failed allocation also empties the object, rather than leaving the previous bytes in
    // place.
    Reset();
    return FAILED(sc) ? sc : MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Copying before Reset lets `bytes` be a view of this object's current buffer.
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  Reset(static_cast<ULONG>(bytes.size()), static_cast<LPBYTE>(block));
  return sc;
}

}  // namespace QuarvelBackup
