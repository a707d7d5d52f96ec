// MAPI data structures: property values and their arrays, rows and row sets, identifiers,
// restrictions and sort orders, with the layouts MAPI clients expect. Variable-length structures
// end in a one-element array and are allocated with MAPIAllocateBuffer at their real size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/win32_types.h"

// Types of the Windows ABI that MAPI needs beyond the Win32 base types. Same-type aliases may be
// repeated elsewhere without conflict.
using ULONG_PTR = std::uintptr_t;
using LPULONG = ULONG*;
using LPLONG = LONG*;
using LPWSTR = char16_t*;  // UTF-16 text, as WCHAR on Windows
using LPCWSTR = const char16_t*;

// 128-bit interface and property-set identifier.
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCIID = const IID*;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// Fixed-point currency value (value * 10000).
union CURRENCY {
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
};

// 16-byte identifier of a profile section, message service or provider.
struct MAPIUID {
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

inline bool operator==(const MAPIUID& a, const MAPIUID& b) {
  for (int i = 0; i < 16; ++i) {
    if (a.ab[i] != b.ab[i]) return false;
  }
  return true;
}

// Entry identifier: four flag bytes, then provider-defined bytes (cb - 4 of them).
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};
using LPENTRYID = ENTRYID*;

// Counted byte string.
struct SBinary {
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;

struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = SBinaryArray*;

// Multi-valued property payloads.
struct SShortArray {
  ULONG cValues;
  short* lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};
struct SRealArray {
  ULONG cValues;
  float* lpflt;
};
struct SDoubleArray {
  ULONG cValues;
  double* lpdbl;
};
struct SCurrencyArray {
  ULONG cValues;
  CURRENCY* lpcur;
};
struct SAppTimeArray {
  ULONG cValues;
  double* lpat;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME* lpft;
};
struct SLPSTRArray {
  ULONG cValues;
  LPSTR* lppszA;
};
// Unicode text here is UTF-16 (as on Windows), in char16_t units.
struct SWStringArray {
  ULONG cValues;
  char16_t** lppszW;
};
struct SGuidArray {
  ULONG cValues;
  GUID* lpguid;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LARGE_INTEGER* lpli;
};

// The value of a property; which member is meaningful follows from the type in the tag.
union _PV {
  short i;              // PT_I2
  LONG l;               // PT_LONG
  ULONG ul;             // PT_LONG
  float flt;            // PT_R4
  double dbl;           // PT_DOUBLE
  unsigned short b;     // PT_BOOLEAN (nonzero is true)
  CURRENCY cur;         // PT_CURRENCY
  double at;            // PT_APPTIME
  FILETIME ft;          // PT_SYSTIME
  LPSTR lpszA;          // PT_STRING8 (UTF-8 on this platform, the ANSI code page)
  SBinary bin;          // PT_BINARY
  char16_t* lpszW;      // PT_UNICODE (UTF-16)
  LPGUID lpguid;        // PT_CLSID
  LARGE_INTEGER li;     // PT_I8
  SShortArray MVi;      // PT_MV_I2
  SLongArray MVl;       // PT_MV_LONG
  SRealArray MVflt;     // PT_MV_R4
  SDoubleArray MVdbl;   // PT_MV_DOUBLE
  SCurrencyArray MVcur; // PT_MV_CURRENCY
  SAppTimeArray MVat;   // PT_MV_APPTIME
  SDateTimeArray MVft;  // PT_MV_SYSTIME
  SBinaryArray MVbin;   // PT_MV_BINARY
  SLPSTRArray MVszA;    // PT_MV_STRING8
  SWStringArray MVszW;  // PT_MV_UNICODE
  SGuidArray MVguid;    // PT_MV_CLSID
  SLargeIntegerArray MVli;  // PT_MV_I8
  SCODE err;            // PT_ERROR
  LONG x;               // PT_NULL, PT_OBJECT (no value)
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  union _PV Value;
};
using LPSPropValue = SPropValue*;

// List of property tags.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;

// A tag array of fixed size with the same layout, as MAPI code writes column sets:
//   SizedSPropTagArray(2, sptCols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
//   lpTable->SetColumns(reinterpret_cast<LPSPropTagArray>(&sptCols), 0);
// The cast breaks the aliasing rules when the array is also read through LPSPropTagArray in the
// same function; mapi::TagArray (platform/mapi/tag_array.h) is the safe form.
#define SizedSPropTagArray(_ctag, _name) \
  struct _SPropTagArray_##_name {        \
    ULONG cValues;                       \
    ULONG aulPropTag[_ctag];             \
  } _name

// Size in bytes of an SPropTagArray holding n tags.
constexpr std::size_t CbNewSPropTagArray(ULONG n) {
  return offsetof(SPropTagArray, aulPropTag) + sizeof(ULONG) * (n == 0 ? 1 : n);
}

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;

constexpr std::size_t CbNewSPropProblemArray(ULONG n) {
  return offsetof(SPropProblemArray, aProblem) + sizeof(SPropProblem) * (n == 0 ? 1 : n);
}

// One table row: its values are one MAPIAllocateBuffer block (with MAPIAllocateMore children).
struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow*;

// A row set: the set itself is one buffer, each row's lpProps another (see FreeProws).
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
using LPSRowSet = SRowSet*;

constexpr std::size_t CbNewSRowSet(ULONG n) {
  return offsetof(SRowSet, aRow) + sizeof(SRow) * (n == 0 ? 1 : n);
}

// Address lists (recipients): same layout as row sets.
struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;
struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;

constexpr std::size_t CbNewADRLIST(ULONG n) {
  return offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * (n == 0 ? 1 : n);
}

// Extended error information (IMAPIProp::GetLastError and friends).
struct MAPIERROR {
  ULONG ulVersion;
  LPSTR lpszError;
  LPSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;

// Named property: a property set and a numeric or string name.
struct MAPINAMEID {
  LPGUID lpguid;
  ULONG ulKind;  // MNID_ID or MNID_STRING
  union {
    LONG lID;
    char16_t* lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;

// Restrictions (table filters).
struct SRestriction;
using LPSRestriction = SRestriction*;

struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
struct SContentRestriction {
  ULONG ulFuzzyLevel;  // FL_* : FL_FULLSTRING/FL_SUBSTRING/FL_PREFIX | FL_IGNORECASE | FL_LOOSE
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SPropertyRestriction {
  ULONG relop;  // RELOP_*
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
struct SBitMaskRestriction {
  ULONG relBMR;  // BMR_EQZ or BMR_NEZ
  ULONG ulPropTag;
  ULONG ulMask;
};
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SSubRestriction {
  ULONG ulSubObject;
  LPSRestriction lpRes;
};
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};

struct SRestriction {
  ULONG rt;  // RES_*
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
};

// Sort orders.
struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;  // TABLE_SORT_ASCEND or TABLE_SORT_DESCEND
};
struct SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
};
using LPSSortOrderSet = SSortOrderSet*;

#define SizedSSortOrderSet(_csort, _name) \
  struct _SSortOrderSet_##_name {         \
    ULONG cSorts;                         \
    ULONG cCategories;                    \
    ULONG cExpanded;                      \
    SSortOrder aSort[_csort];             \
  } _name

// Table position marker (BOOKMARK_BEGINNING, BOOKMARK_CURRENT, BOOKMARK_END or a created one).
using BOOKMARK = ULONG_PTR;

// MAPIInitialize parameters.
struct MAPIINIT_0 {
  ULONG ulVersion;  // MAPI_INIT_VERSION
  ULONG ulFlags;    // MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE
};
using LPMAPIINIT_0 = MAPIINIT_0*;
