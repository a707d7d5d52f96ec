/*
 * Implements single-property access, whole-table reads, row-set release, hex text conversion and
 * property-value copies on top of the MAPI interfaces. The three functions that call an interface
 * check their pointers first, then a fault-injection point, and only then touch the object. Errors
 * that MAPI reports inside a successful call, as a PT_ERROR value or a problem array, are turned
 * into the plain return code. The copy functions convert through mapi::PropValue, which ties them
 * to MAPI's own allocators. No state is kept between calls.
 */
#include "platform/mapi/mapi_util.h"

#include <cstring>
#include <limits>

#include "platform/mapi/buffer.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/prop_value.h"

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  if (lppProp == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppProp = nullptr;
  // This check follows the clearing of *lppProp, so a caller that ignores the result still finds
  // null there.
  if (lpMapiProp == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = mapi::fault::Check("HrGetOneProp"); FAILED(hr)) return hr;
  SPropTagArray tags = {1, {ulPropTag}};
  ULONG count = 0;
  mapi::Buffer<SPropValue> values;
  HRESULT hr = lpMapiProp->GetProps(&tags, 0, &count, values.Out());
  if (FAILED(hr)) return hr;
  // A successful call that delivers no value is treated like an absent property.
  if (!values || count == 0) return MAPI_E_NOT_FOUND;
  // GetProps can succeed overall and still report a failed property by returning a value of type
  // PT_ERROR in its place. Its code becomes the result; a code that is not a failure is replaced
  // by MAPI_E_NOT_FOUND, so the caller is not told of success with a null pointer.
  if (PROP_TYPE(values->ulPropTag) == PT_ERROR) {
    const SCODE code = values->Value.err;
    return FAILED(code) ? code : MAPI_E_NOT_FOUND;
  }
  *lppProp = values.Detach();
  // Returns S_OK and not hr, so a warning from GetProps is dropped once a real value is in hand.
  return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  if (lpMapiProp == nullptr || lpProp == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = mapi::fault::Check("HrSetOneProp"); FAILED(hr)) return hr;
  mapi::Buffer<SPropProblemArray> problems;
  HRESULT hr = lpMapiProp->SetProps(1, lpProp, problems.Out());
  if (FAILED(hr)) return hr;
  // Only one value was sent, so the first problem entry tells the whole story.
  if (problems && problems->cProblem > 0) return problems->aProblem[0].scode;
  return hr;
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  if (lppRows == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  if (lpTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (HRESULT hr = mapi::fault::Check("HrQueryAllRows"); FAILED(hr)) return hr;
  // A null argument skips its step, leaving the table's current columns, restriction or order in
  // force.
  if (lpPropTags != nullptr) {
    if (HRESULT hr = lpTable->SetColumns(lpPropTags, 0); FAILED(hr)) return hr;
  }
  if (lpRestriction != nullptr) {
    if (HRESULT hr = lpTable->Restrict(lpRestriction, 0); FAILED(hr)) return hr;
  }
  if (lpSortOrderSet != nullptr) {
    if (HRESULT hr = lpTable->SortTable(lpSortOrderSet, 0); FAILED(hr)) return hr;
  }
  // The table may have been read before, so the cursor is put back to the first row before the
  // query.
  if (HRESULT hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr); FAILED(hr)) return hr;
  ULONG count = 0;
  // Counted after Restrict, so crowsMax limits the rows that match and not the whole table.
  if (HRESULT hr = lpTable->GetRowCount(0, &count); FAILED(hr)) return hr;
  // Zero or a negative crowsMax means no limit. With crowsMax 100, a count of 100 passes and 101
  // is refused.
  if (crowsMax > 0 && count > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
  // QueryRows takes a signed count and reads backwards for a negative one. A count of 3000000000
  // would turn negative in the cast, so it is capped at 2147483647.
  const LONG ask = count > static_cast<ULONG>(std::numeric_limits<LONG>::max())
                       ? std::numeric_limits<LONG>::max()
                       : static_cast<LONG>(count);
  return lpTable->QueryRows(ask, 0, lppRows);
}

void FreeProws(LPSRowSet lpRows) {
  if (lpRows == nullptr) return;
  // Each row's values are a separate allocation reachable only through the set, so they must go
  // before the set itself.
  for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
  MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrlist) {
  if (lpAdrlist == nullptr) return;
  for (ULONG i = 0; i < lpAdrlist->cEntries; ++i) MAPIFreeBuffer(lpAdrlist->aEntries[i].rgPropVals);
  MAPIFreeBuffer(lpAdrlist);
}

// A null pb, or a cb of zero or less, gives an empty string.
void HexFromBin(LPBYTE pb, int cb, LPSTR sz) {
  if (sz == nullptr) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int written = 0;
  if (pb != nullptr) {
    for (int i = 0; i < cb; ++i) {
      // High half first: 0x3F becomes '3' and then 'F'.
      sz[written++] = kDigits[pb[i] >> 4];
      sz[written++] = kDigits[pb[i] & 0x0F];
    }
  }
  sz[written] = '\0';
}

namespace {

// Lower-case letters give -1, which makes FBinFromHex accept just the digits HexFromBin writes.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BOOL FBinFromHex(LPCSTR sz, LPBYTE pb) {
  if (sz == nullptr) return FALSE;
  const std::size_t length = std::strlen(sz);
  if (length % 2 != 0) return FALSE;
  // An empty string needs no output, so it succeeds even with a null pb.
  if (length > 0 && pb == nullptr) return FALSE;
  for (std::size_t i = 0; i < length; i += 2) {
    const int high = HexDigitValue(sz[i]);
    const int low = HexDigitValue(sz[i + 1]);
    if (high < 0 || low < 0) return FALSE;
    // "3F" gives high 3 and low 15, so (3 << 4) | 15 = 63.
    pb[i / 2] = static_cast<BYTE>((high << 4) | low);
  }
  return TRUE;
}

LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (lpPropArray == nullptr) return nullptr;
  const bool anyType = PROP_TYPE(ulPropTag) == PT_UNSPECIFIED;
  for (ULONG i = 0; i < cValues; ++i) {
    const ULONG tag = lpPropArray[i].ulPropTag;
    // A request for 0x30010000 (type unspecified) matches 0x3001001E by identifier alone; a
    // request for 0x3001001F does not match it.
    if (anyType ? PROP_ID(tag) == PROP_ID(ulPropTag) : tag == ulPropTag) return &lpPropArray[i];
  }
  return nullptr;
}

SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject) {
  if (lpSPropValueDest == nullptr || lpSPropValueSrc == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Only MAPI's own allocator is known here: the copy is always made with MAPIAllocateMore.
  if (lpfAllocMore != nullptr && lpfAllocMore != &MAPIAllocateMore) return MAPI_E_NO_SUPPORT;
  const mapi::PropValue copy = mapi::PropValue::FromSPropValue(*lpSPropValueSrc);
  // An error value is a legitimate result only when the source is itself PT_ERROR; otherwise it
  // means the source could not be represented.
  if (copy.IsError() && PROP_TYPE(lpSPropValueSrc->ulPropTag) != PT_ERROR) return MAPI_E_INVALID_TYPE;
  return copy.ToSPropValue(lpSPropValueDest, lpvObject);
}

SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray) {
  // A count of zero may come with a null array. These rejections leave *lppPropArray untouched,
  // whereas later failures come after it has been cleared.
  if (lppPropArray == nullptr || cValues < 0 || (cValues > 0 && lpPropArray == nullptr)) {
    return MAPI_E_INVALID_PARAMETER;
  }
  *lppPropArray = nullptr;
  if (lpAllocateBuffer != nullptr && lpAllocateBuffer != &MAPIAllocateBuffer) return MAPI_E_NO_SUPPORT;
  // Needed by the helper's signature; the caller already knows the count, so it is dropped.
  ULONG count = 0;
  return mapi::PropValuesToArray(mapi::PropValuesFromArray(lpPropArray, static_cast<ULONG>(cValues)),
                                 &count, lppPropArray);
}
