// MAPI memory: blocks from MAPIAllocateBuffer, with child blocks from MAPIAllocateMore that are
// freed together with their parent by one MAPIFreeBuffer. Blocks are aligned for any MAPI
// structure (16 bytes) and are not zero-filled.
#pragma once

#include "platform/mapi/mapi_errors.h"

// A new block of cbSize bytes (0 is allowed) in *lppBuffer. MAPI_E_NOT_ENOUGH_MEMORY when it
// cannot be had, MAPI_E_INVALID_PARAMETER for a null lppBuffer.
SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
// A block freed with lpObject, which must come from MAPIAllocateBuffer (not from
// MAPIAllocateMore): MAPI_E_INVALID_PARAMETER otherwise (a parent block is recognised by a
// marker in front of it).
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
// Frees a MAPIAllocateBuffer block with all its MAPIAllocateMore children; null is allowed.
// Returns 0.
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
