#include "platform/mapi/mapi_alloc.h"

#include <cstdlib>
#include <new>

#include "platform/mapi/fault_injection.h"

namespace {

// Every block is preceded by a header; a parent block's header heads the list of its children.
// The header is 32 bytes so that the user part keeps malloc's 16-byte alignment.
constexpr std::uint64_t kParentMagic = 0x4D41504942554646ull;  // "MAPIBUFF"
constexpr std::uint64_t kChildMagic = 0x4D4150494D4F5245ull;   // "MAPIMORE"
constexpr std::uint64_t kFreedMagic = 0x4D41504946524545ull;   // "MAPIFREE"

struct alignas(16) BlockHeader {
  std::uint64_t magic;
  BlockHeader* nextChild;
  std::uint64_t size;
  std::uint64_t reserved;
};
static_assert(sizeof(BlockHeader) == 32);

BlockHeader* HeaderOf(void* user) { return static_cast<BlockHeader*>(user) - 1; }

void* NewBlock(ULONG cbSize, std::uint64_t magic) {
  void* raw = std::malloc(sizeof(BlockHeader) + static_cast<std::size_t>(cbSize));
  if (raw == nullptr) return nullptr;
  auto* header = ::new (raw) BlockHeader{magic, nullptr, cbSize, 0};
  return header + 1;
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (lppBuffer == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (HRESULT hr = mapi::fault::Check("MAPIAllocateBuffer"); FAILED(hr)) return hr;
  void* user = NewBlock(cbSize, kParentMagic);
  if (user == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppBuffer = user;
  return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (lppBuffer == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (lpObject == nullptr) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* parent = HeaderOf(lpObject);
  if (parent->magic != kParentMagic) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = mapi::fault::Check("MAPIAllocateMore"); FAILED(hr)) return hr;
  void* user = NewBlock(cbSize, kChildMagic);
  if (user == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  BlockHeader* child = HeaderOf(user);
  child->nextChild = parent->nextChild;
  parent->nextChild = child;
  *lppBuffer = user;
  return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
  if (lpBuffer == nullptr) return 0;
  BlockHeader* parent = HeaderOf(lpBuffer);
  // A block that is not a live parent (a child, a freed block) is left alone rather than
  // freed twice.
  if (parent->magic != kParentMagic) return 0;
  BlockHeader* child = parent->nextChild;
  while (child != nullptr) {
    BlockHeader* next = child->nextChild;
    child->magic = kFreedMagic;
    std::free(child);
    child = next;
  }
  parent->magic = kFreedMagic;
  std::free(parent);
  return 0;
}
