// IMAPITable: rows of property values with a column set, a cursor, a restriction and a sort
// order. Every table of this system is a snapshot (platform/mapi/table.h builds them): rows are
// fixed when the table is made.
#pragma once

#include "platform/mapi/iunknown.h"
#include "platform/mapi/mapi_flags.h"

class IMAPITable : public IUnknown {
 public:
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // TBLSTAT_COMPLETE and TBLTYPE_SNAPSHOT.
  virtual HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
  // Chooses the columns (and their order) of the rows QueryRows returns. A column that a row
  // lacks comes back as PT_ERROR with MAPI_E_NOT_FOUND. The cursor stays where it is.
  virtual HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  // The current column set, or with TBL_ALL_COLUMNS every tag that some row has.
  virtual HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
  // Rows visible through the current restriction.
  virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  // Moves the cursor lRowCount rows (negative: backwards) from bkOrigin (BOOKMARK_BEGINNING,
  // BOOKMARK_CURRENT, BOOKMARK_END or a created bookmark), stopping at either end;
  // *lplRowsSought (may be null) receives the signed number of rows actually moved.
  virtual HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
  // Moves the cursor to the fraction ulNumerator / ulDenominator of the table.
  virtual HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
  // The cursor's row index and the fraction it stands for (row / count).
  virtual HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) = 0;
  // Moves the cursor to the first row from bkOrigin (forwards, or backwards with DIR_BACKWARD)
  // that satisfies lpRestriction; MAPI_E_NOT_FOUND when none does (the cursor stays).
  virtual HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
  // Filters the rows (null removes the filter) and moves the cursor to the beginning. The
  // restriction is copied; the caller keeps its own.
  virtual HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  virtual HRESULT CreateBookmark(BOOKMARK* lpbkPosition) = 0;
  virtual HRESULT FreeBookmark(BOOKMARK bkPosition) = 0;
  // Orders the rows (stable) by the sort keys and moves the cursor to the beginning.
  virtual HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  virtual HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
  // Returns up to |lRowCount| rows from the cursor (backwards when negative) in one new row set
  // (free with FreeProws) and advances the cursor past them unless TBL_NOADVANCE. At the end of
  // the table the set holds 0 rows and the result is S_OK.
  virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
  virtual HRESULT Abort() = 0;

 protected:
  ~IMAPITable() = default;
};
using LPMAPITABLE = IMAPITable*;
