// Utility functions of MAPI32 over the interfaces: single-property access, whole-table reads,
// row-set release, hexadecimal text of binary values and property-value copies.
#pragma once

#include "platform/mapi/imapiprop.h"
#include "platform/mapi/imapitable.h"

// Reads one property. On success *lppProp is a new buffer (MAPIFreeBuffer); a property that is
// absent gives its error (MAPI_E_NOT_FOUND) and *lppProp null.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
// Sets one property; a per-property problem is returned as the result.
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);

// Reads every row of a table in one row set: applies the columns, restriction and sort order
// that are given (each may be null), starts at the beginning and reads to the end. With
// crowsMax > 0 a table of more rows gives MAPI_E_TABLE_TOO_BIG and no rows.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
// Frees a row set: each row's values, then the set. Null is allowed.
void FreeProws(LPSRowSet lpRows);
// Frees an address list the same way.
void FreePadrlist(LPADRLIST lpAdrlist);

// Writes cb bytes as 2*cb upper-case hex digits and a terminating NUL into sz (2*cb+1 bytes).
void HexFromBin(LPBYTE pb, int cb, LPSTR sz);
// Reads hex text (digits 0-9 and A-F, two per byte) into pb (strlen(sz)/2 bytes). FALSE for an
// odd length or another character; pb may then be partly written.
BOOL FBinFromHex(LPCSTR sz, LPBYTE pb);

// The first value with tag ulPropTag in lpPropArray (PROP_TYPE PT_UNSPECIFIED matches any type
// of that identifier), or null.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
// Deep-copies lpSPropValueSrc into *lpSPropValueDest, with the pointed-to data allocated by
// lpfAllocMore (MAPIAllocateMore) against lpvObject.
using LPALLOCATEBUFFER = SCODE (*)(ULONG cbSize, LPVOID* lppBuffer);
using LPALLOCATEMORE = SCODE (*)(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject);
// Copies cValues values into one new block of lpAllocateBuffer (MAPIAllocateBuffer) whose
// pointed-to data are MAPIAllocateMore children of it.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray);
