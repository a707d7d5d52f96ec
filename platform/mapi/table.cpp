#include "platform/mapi/table.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/restriction.h"

namespace mapi {
namespace {

// Every tag found in rows, in order of first appearance.
std::vector<ULONG> AllTags(const std::vector<TableRow>& rows) {
  std::vector<ULONG> tags;
  for (const TableRow& row : rows) {
    for (const PropValue& v : row) {
      if (v.IsError()) continue;
      if (std::find(tags.begin(), tags.end(), v.Tag()) == tags.end()) tags.push_back(v.Tag());
    }
  }
  return tags;
}

// Where in row the value column `column` shows is: the stored value of that tag, else the
// first stored value of that identifier that is not an error (row.size() when there is
// neither). *exact tells which.
std::size_t ColumnSourceOf(const TableRow& row, ULONG column, bool* exact) {
  std::size_t sameId = row.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const PropValue& v = row[i];
    if (v.Tag() == column) {
      *exact = true;
      return i;
    }
    if (v.Id() == PROP_ID(column) && !v.IsError() && sameId == row.size()) sameId = i;
  }
  *exact = false;
  return sameId;
}

// The value a column shows when it is not the stored value of its tag: the value of the same
// identifier (PT_UNSPECIFIED columns, and text asked in the other width), or the PT_ERROR
// MAPI_E_NOT_FOUND value.
PropValue ConvertedColumnValue(const PropValue* sameId, ULONG column) {
  const ULONG type = PROP_TYPE(column);
  if (sameId != nullptr) {
    if (type == PT_UNSPECIFIED) return *sameId;
    if (type == PT_STRING8 && sameId->Type() == PT_UNICODE) {
      return PropValue::String8(column, Utf16ToUtf8(*sameId->AsUnicode()));
    }
    if (type == PT_UNICODE && sameId->Type() == PT_STRING8) {
      return PropValue::Unicode(column, Utf8ToUtf16(*sameId->AsString8()));
    }
  }
  return PropValue::Error(column, MAPI_E_NOT_FOUND);
}

// The value a row shows in column `column`: the stored value of that tag, the stored value of
// that identifier (PT_UNSPECIFIED columns, and text asked in the other width), or the
// PT_ERROR MAPI_E_NOT_FOUND value.
PropValue ColumnValue(const TableRow& row, ULONG column) {
  bool exact = false;
  const std::size_t at = ColumnSourceOf(row, column, &exact);
  if (exact) return row[at];
  return ConvertedColumnValue(at < row.size() ? &row[at] : nullptr, column);
}

// The same, taken out of a row made for this one read: the value is moved, not copied, when
// `alone` says that no other column of the set has its identifier.
PropValue TakeColumnValue(TableRow& row, ULONG column, bool alone) {
  bool exact = false;
  const std::size_t at = ColumnSourceOf(row, column, &exact);
  if (at == row.size()) return PropValue::Error(column, MAPI_E_NOT_FOUND);
  if (alone && (exact || PROP_TYPE(column) == PT_UNSPECIFIED)) return std::move(row[at]);
  return exact ? row[at] : ConvertedColumnValue(&row[at], column);
}

// The values of one row in one new MAPIAllocateBuffer block, as PropValuesToArray makes them,
// with the bytes of binary values placed in the same block after the array: a contents row
// (identifiers, sizes, times) costs one allocation. A row holding values of other kinds that
// take room of their own (text, GUIDs, multiple values) goes through PropValuesToArray.
HRESULT RowToArray(const std::vector<PropValue>& values, ULONG* lpcValues, LPSPropValue* lppPropArray) {
  constexpr std::size_t kAlign = alignof(SPropValue);
  const auto aligned = [](std::size_t n) { return (std::max<std::size_t>(n, 1) + kAlign - 1) / kAlign * kAlign; };
  std::size_t payload = 0;
  for (const PropValue& v : values) {
    switch (v.Type()) {
      case PT_BINARY:
        payload += aligned(v.AsBinary()->size());
        break;
      case PT_NULL: case PT_OBJECT: case PT_I2: case PT_LONG: case PT_BOOLEAN: case PT_I8: case PT_CURRENCY:
      case PT_ERROR: case PT_R4: case PT_DOUBLE: case PT_APPTIME: case PT_SYSTIME:
        break;
      default:
        return PropValuesToArray(values, lpcValues, lppPropArray);
    }
  }
  *lpcValues = 0;
  *lppPropArray = nullptr;
  const std::size_t arrayBytes = std::max<std::size_t>(values.size(), 1) * sizeof(SPropValue);
  if (arrayBytes + payload > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(arrayBytes + payload), &block); FAILED(hr)) return hr;
  auto* array = static_cast<SPropValue*>(block);
  BYTE* next = static_cast<BYTE*>(block) + arrayBytes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const PropValue& v = values[i];
    if (v.Type() != PT_BINARY) {
      (void)v.ToSPropValue(&array[i], block);  // values held in the array itself: cannot fail
      continue;
    }
    const Bytes& bytes = *v.AsBinary();
    array[i].ulPropTag = v.Tag();
    array[i].dwAlignPad = 0;
    std::memset(&array[i].Value, 0, sizeof(array[i].Value));
    array[i].Value.bin.cb = static_cast<ULONG>(bytes.size());
    array[i].Value.bin.lpb = next;
    if (!bytes.empty()) std::memcpy(next, bytes.data(), bytes.size());
    next += aligned(bytes.size());
  }
  *lpcValues = static_cast<ULONG>(values.size());
  *lppPropArray = array;
  return S_OK;
}

// Plain values (as ReadPlainColumns gives them) in one new MAPIAllocateBuffer block, laid out
// as RowToArray lays out the same values: the array, then the bytes of each binary value.
HRESULT PlainRowToArray(const std::vector<SPropValue>& values, ULONG* lpcValues, LPSPropValue* lppPropArray) {
  constexpr std::size_t kAlign = alignof(SPropValue);
  const auto aligned = [](std::size_t n) { return (std::max<std::size_t>(n, 1) + kAlign - 1) / kAlign * kAlign; };
  std::size_t payload = 0;
  for (const SPropValue& v : values) {
    if (PROP_TYPE(v.ulPropTag) == PT_BINARY) payload += aligned(v.Value.bin.cb);
  }
  *lpcValues = 0;
  *lppPropArray = nullptr;
  const std::size_t arrayBytes = std::max<std::size_t>(values.size(), 1) * sizeof(SPropValue);
  if (arrayBytes + payload > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(arrayBytes + payload), &block); FAILED(hr)) return hr;
  auto* array = static_cast<SPropValue*>(block);
  if (!values.empty()) std::memcpy(array, values.data(), values.size() * sizeof(SPropValue));
  BYTE* next = static_cast<BYTE*>(block) + arrayBytes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (PROP_TYPE(array[i].ulPropTag) != PT_BINARY) continue;
    SBinary& bin = array[i].Value.bin;
    if (bin.cb != 0) std::memcpy(next, bin.lpb, bin.cb);
    bin.lpb = next;
    next += aligned(bin.cb);
  }
  *lpcValues = static_cast<ULONG>(values.size());
  *lppPropArray = array;
  return S_OK;
}

HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  void* block = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(tags.size()))), &block);
      FAILED(hr)) {
    return hr;
  }
  auto* array = static_cast<SPropTagArray*>(block);
  array->cValues = static_cast<ULONG>(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) array->aulPropTag[i] = tags[i];
  *out = array;
  return S_OK;
}

class SnapshotTable final : public RefCounted<IMAPITable> {
 public:
  SnapshotTable(std::vector<TableRow> rows, std::vector<ULONG> columns, RowCompleter complete = {},
                std::shared_ptr<TableRowSource> source = {})
      : _rows(std::move(rows)),
        _source(std::move(source)),
        _rowCount(_source ? _source->RowCount() : _rows.size()),
        _columns(std::move(columns)),
        _complete(std::move(complete)) {
    if (_complete) _completed.assign(_rowCount, false);
    if (_columns.empty()) {
      (void)Hold();  // a source that cannot be read names no columns
      _columns = AllTags(_rows);
    }
    Refilter();
  }

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override {
    if (lpulTableStatus == nullptr || lpulTableType == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpulTableStatus = TBLSTAT_COMPLETE;
    *lpulTableType = TBLTYPE_SNAPSHOT;
    return S_OK;
  }

  HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::SetColumns");
    if (lpPropTagArray == nullptr || lpPropTagArray->cValues == 0) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(_mutex);
    _columns.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    return S_OK;
  }

  HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::QueryColumns");
    if (lpPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpPropTagArray = nullptr;
    std::lock_guard lock(_mutex);
    if ((ulFlags & TBL_ALL_COLUMNS) != 0) {
      if (HRESULT hr = CompleteAll(); FAILED(hr)) return hr;
    }
    return NewTagArray((ulFlags & TBL_ALL_COLUMNS) != 0 ? AllTags(_rows) : _columns, lpPropTagArray);
  }

  HRESULT GetRowCount(ULONG, ULONG* lpulCount) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::GetRowCount");
    if (lpulCount == nullptr) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(_mutex);
    *lpulCount = static_cast<ULONG>(VisibleCount());
    return S_OK;
  }

  HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::SeekRow");
    if (lplRowsSought != nullptr) *lplRowsSought = 0;
    std::lock_guard lock(_mutex);
    std::size_t origin = 0;
    if (HRESULT hr = Origin(bkOrigin, &origin); FAILED(hr)) return hr;
    const long long target = std::clamp<long long>(static_cast<long long>(origin) + lRowCount, 0,
                                                   static_cast<long long>(VisibleCount()));
    _cursor = static_cast<std::size_t>(target);
    if (lplRowsSought != nullptr) *lplRowsSought = static_cast<LONG>(target - static_cast<long long>(origin));
    return S_OK;
  }

  HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::SeekRowApprox");
    if (ulDenominator == 0) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(_mutex);
    const unsigned long long pos =
        static_cast<unsigned long long>(VisibleCount()) * ulNumerator / ulDenominator;
    _cursor = static_cast<std::size_t>(std::min<unsigned long long>(pos, VisibleCount()));
    return S_OK;
  }

  HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::QueryPosition");
    if (lpulRow == nullptr || lpulNumerator == nullptr || lpulDenominator == nullptr) {
      return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(_mutex);
    *lpulRow = static_cast<ULONG>(_cursor);
    *lpulNumerator = static_cast<ULONG>(_cursor);
    *lpulDenominator = static_cast<ULONG>(std::max<std::size_t>(VisibleCount(), 1));
    return S_OK;
  }

  HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::FindRow");
    if (lpRestriction == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (HRESULT hr = ValidateRestriction(*lpRestriction); FAILED(hr)) return hr;
    RestrictionCopy restriction(*lpRestriction);
    std::lock_guard lock(_mutex);
    if (HRESULT hr = CompleteAll(); FAILED(hr)) return hr;
    std::size_t origin = 0;
    if (HRESULT hr = Origin(bkOrigin, &origin); FAILED(hr)) return hr;
    if ((ulFlags & DIR_BACKWARD) != 0) {
      for (std::size_t i = std::min(origin, VisibleCount()); i > 0; --i) {
        if (restriction.Matches(_rows[VisibleRow(i - 1)])) {
          _cursor = i - 1;
          return S_OK;
        }
      }
    } else {
      for (std::size_t i = origin; i < VisibleCount(); ++i) {
        if (restriction.Matches(_rows[VisibleRow(i)])) {
          _cursor = i;
          return S_OK;
        }
      }
    }
    return MAPI_E_NOT_FOUND;
  }

  HRESULT Restrict(LPSRestriction lpRestriction, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::Restrict");
    std::unique_ptr<RestrictionCopy> copy;
    if (lpRestriction != nullptr) {
      if (HRESULT hr = ValidateRestriction(*lpRestriction); FAILED(hr)) return hr;
      copy = std::make_unique<RestrictionCopy>(*lpRestriction);
    }
    std::lock_guard lock(_mutex);
    if (copy != nullptr) {
      if (HRESULT hr = CompleteAll(); FAILED(hr)) return hr;
    }
    _restriction = std::move(copy);
    Refilter();
    return S_OK;
  }

  HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::CreateBookmark");
    if (lpbkPosition == nullptr) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(_mutex);
    const BOOKMARK id = _nextBookmark++;
    _bookmarks[id] = _cursor;
    *lpbkPosition = id;
    return S_OK;
  }

  HRESULT FreeBookmark(BOOKMARK bkPosition) override {
    if (bkPosition <= BOOKMARK_END) return S_OK;
    std::lock_guard lock(_mutex);
    return _bookmarks.erase(bkPosition) == 1 ? S_OK : MAPI_E_INVALID_BOOKMARK;
  }

  HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::SortTable");
    if (lpSortCriteria == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (lpSortCriteria->cCategories != 0) return MAPI_E_TOO_COMPLEX;
    std::vector<SSortOrder> keys(lpSortCriteria->aSort, lpSortCriteria->aSort + lpSortCriteria->cSorts);
    for (const SSortOrder& key : keys) {
      if (key.ulOrder != TABLE_SORT_ASCEND && key.ulOrder != TABLE_SORT_DESCEND) {
        return MAPI_E_INVALID_PARAMETER;
      }
    }
    std::lock_guard lock(_mutex);
    if (!keys.empty()) {
      if (HRESULT hr = CompleteAll(); FAILED(hr)) return hr;
    }
    _sort = std::move(keys);
    Refilter();
    return S_OK;
  }

  HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::QuerySortOrder");
    if (lppSortCriteria == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppSortCriteria = nullptr;
    std::lock_guard lock(_mutex);
    const std::size_t n = _sort.size();
    void* block = nullptr;
    const std::size_t bytes = offsetof(SSortOrderSet, aSort) + sizeof(SSortOrder) * (n == 0 ? 1 : n);
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block); FAILED(hr)) return hr;
    auto* set = static_cast<SSortOrderSet*>(block);
    set->cSorts = static_cast<ULONG>(n);
    set->cCategories = 0;
    set->cExpanded = 0;
    for (std::size_t i = 0; i < n; ++i) set->aSort[i] = _sort[i];
    *lppSortCriteria = set;
    return S_OK;
  }

  HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override {
    if (lppRows == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMAPITable::QueryRows");
    std::lock_guard lock(_mutex);
    std::size_t first = _cursor;
    std::size_t count = 0;
    if (lRowCount >= 0) {
      count = std::min<std::size_t>(static_cast<std::size_t>(lRowCount), VisibleCount() - _cursor);
    } else {
      const std::size_t back = static_cast<std::size_t>(-static_cast<long long>(lRowCount));
      count = std::min(back, _cursor);
      first = _cursor - count;
    }
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(static_cast<ULONG>(count))), &block);
        FAILED(hr)) {
      return hr;
    }
    auto* set = static_cast<SRowSet*>(block);
    set->cRows = 0;
    for (std::size_t i = 0; i < count; ++i) {
      SRow& row = set->aRow[i];
      row.ulAdrEntryPad = 0;
      row.cValues = 0;
      row.lpProps = nullptr;
      // One row's values at a time, in a buffer the table keeps from one row to the next.
      const std::size_t index = VisibleRow(first + i);
      // A row the source makes as plain values goes out without being built as a row.
      if (HRESULT plain = PlainColumnValues(index); plain != S_FALSE) {
        if (SUCCEEDED(plain)) plain = PlainRowToArray(_plainValues, &row.cValues, &row.lpProps);
        if (FAILED(plain)) {
          FreeProws(set);
          return plain;
        }
        set->cRows = static_cast<ULONG>(i + 1);
        continue;
      }
      std::vector<PropValue>& values = _rowValues;
      values.clear();
      HRESULT hr = ColumnValues(index, &values);
      if (SUCCEEDED(hr) && NeedsCompletion(index, values)) {
        hr = Complete(index);
        values.clear();
        if (SUCCEEDED(hr)) hr = ColumnValues(index, &values);
      }
      // Rows read from a source are made for this read: their values go out in one block.
      if (SUCCEEDED(hr)) {
        hr = _source ? RowToArray(values, &row.cValues, &row.lpProps)
                     : PropValuesToArray(values, &row.cValues, &row.lpProps);
      }
      if (FAILED(hr)) {
        values.clear();
        FreeProws(set);
        return hr;
      }
      set->cRows = static_cast<ULONG>(i + 1);
    }
    _rowValues.clear();
    if ((ulFlags & TBL_NOADVANCE) == 0) _cursor = lRowCount >= 0 ? first + count : first;
    *lppRows = set;
    return S_OK;
  }

  HRESULT Abort() override { return S_OK; }

 private:
  HRESULT Origin(BOOKMARK bookmark, std::size_t* origin) const {
    switch (bookmark) {
      case BOOKMARK_BEGINNING:
        *origin = 0;
        return S_OK;
      case BOOKMARK_CURRENT:
        *origin = _cursor;
        return S_OK;
      case BOOKMARK_END:
        *origin = VisibleCount();
        return S_OK;
      default: {
        auto it = _bookmarks.find(bookmark);
        if (it == _bookmarks.end()) return MAPI_E_INVALID_BOOKMARK;
        *origin = std::min(it->second, VisibleCount());
        return S_OK;
      }
    }
  }

  // Row index of the source as plain values in _plainValues (S_OK); S_FALSE when the row is
  // to be read with ColumnValues: the source does not make it so, the row was completed, or
  // it misses a column and is to be completed.
  HRESULT PlainColumnValues(std::size_t index) {
    if (!_source) return S_FALSE;
    if (!_completedRows.empty() && _completedRows.count(index) != 0) return S_FALSE;
    _plainValues.resize(_columns.size());
    const HRESULT hr = _source->ReadPlainColumns(index, _columns, _plainValues.data());
    if (hr != S_OK) return hr;
    if (_complete && !_completed[index]) {
      for (std::size_t c = 0; c < _plainValues.size(); ++c) {
        const SPropValue& v = _plainValues[c];
        if (PROP_TYPE(v.ulPropTag) == PT_ERROR && PROP_TYPE(_columns[c]) != PT_ERROR &&
            v.Value.err == MAPI_E_NOT_FOUND) {
          return S_FALSE;
        }
      }
    }
    return S_OK;
  }

  // A row not yet completed that misses a column of the column set.
  bool NeedsCompletion(std::size_t index, const std::vector<PropValue>& values) const {
    if (!_complete || _completed[index]) return false;
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (values[c].IsError() && PROP_TYPE(_columns[c]) != PT_ERROR && values[c].AsError() == MAPI_E_NOT_FOUND) {
        return true;
      }
    }
    return false;
  }
  // Completes row index (once): the completer gets the row as held, or as read from the
  // source (and the completed row is then held until the table holds every row).
  HRESULT Complete(std::size_t index) {
    if (!_complete || _completed[index]) return S_OK;
    if (_source) {
      TableRow row;
      if (HRESULT hr = _source->ReadRow(index, &row); FAILED(hr)) return hr;
      _completed[index] = true;
      _complete(index, row);
      _completedRows[index] = std::move(row);
      return S_OK;
    }
    _completed[index] = true;
    _complete(index, _rows[index]);
    return S_OK;
  }
  // Holds every row, then completes each: what a restriction, a sort or a search reads.
  HRESULT CompleteAll() {
    if (HRESULT hr = Hold(); FAILED(hr)) return hr;
    for (std::size_t i = 0; _complete && i < _rows.size(); ++i) (void)Complete(i);
    return S_OK;
  }

  // Reads every row of the source into _rows (rows completed before stay as completed); the
  // source is then let go. Nothing changes when a row cannot be read.
  HRESULT Hold() {
    if (!_source) return S_OK;
    std::vector<TableRow> rows(_rowCount);
    for (std::size_t i = 0; i < _rowCount; ++i) {
      if (auto done = _completedRows.find(i); done != _completedRows.end()) {
        rows[i] = done->second;
      } else if (HRESULT hr = _source->ReadRow(i, &rows[i]); FAILED(hr)) {
        return hr;
      }
    }
    _rows = std::move(rows);
    _completedRows.clear();
    _source.reset();
    return S_OK;
  }

  // The values of the column set in row index. A row of the source not held is read with
  // the column set's values only, and they are moved out of it.
  HRESULT ColumnValues(std::size_t index, std::vector<PropValue>* values) {
    const TableRow* row = nullptr;
    if (!_source) {
      row = &_rows[index];
    } else if (auto done = _completedRows.empty() ? _completedRows.end() : _completedRows.find(index);
               done != _completedRows.end()) {
      row = &done->second;
    } else {
      TableRow& read = _readRow;
      read.clear();
      if (HRESULT hr = _source->ReadColumns(index, _columns, &read); FAILED(hr)) return hr;
      if (_aloneFor != _columns) {
        // Worked out once per column set (a table reads every row with the same set).
        _alone.clear();
        for (const ULONG column : _columns) {
          _alone.push_back(std::count_if(_columns.begin(), _columns.end(), [column](ULONG other) {
                             return PROP_ID(other) == PROP_ID(column);
                           }) == 1);
        }
        _aloneFor = _columns;
      }
      for (std::size_t c = 0; c < _columns.size(); ++c) {
        values->push_back(TakeColumnValue(read, _columns[c], _alone[c] != 0));
      }
      read.clear();
      return S_OK;
    }
    for (ULONG column : _columns) values->push_back(ColumnValue(*row, column));
    return S_OK;
  }

  // Rows visible through the restriction and sort order: every row in order while there is
  // neither (_visible is then empty), else those of _visible.
  std::size_t VisibleCount() const { return _allVisible ? _rowCount : _visible.size(); }
  std::size_t VisibleRow(std::size_t i) const { return _allVisible ? i : _visible[i]; }

  // Recomputes the visible rows from the restriction and sort order; the cursor goes to the
  // beginning and bookmarks are dropped.
  // REQUIRES: the rows are held when there is a restriction or a sort order.
  void Refilter() {
    _visible.clear();
    _visible.shrink_to_fit();
    _allVisible = _restriction == nullptr && _sort.empty();
    for (std::size_t i = 0; !_allVisible && i < _rows.size(); ++i) {
      if (_restriction == nullptr || _restriction->Matches(_rows[i])) _visible.push_back(i);
    }
    if (!_sort.empty()) {
      std::stable_sort(_visible.begin(), _visible.end(), [this](std::size_t a, std::size_t b) {
        for (const SSortOrder& key : _sort) {
          const PropValue va = ColumnValue(_rows[a], key.ulPropTag);
          const PropValue vb = ColumnValue(_rows[b], key.ulPropTag);
          int cmp = 0;
          if (va.IsError() != vb.IsError()) {
            cmp = va.IsError() ? 1 : -1;  // absent values last
          } else if (auto c = ComparePropValues(va, vb)) {
            cmp = *c;
            if (key.ulOrder == TABLE_SORT_DESCEND) cmp = -cmp;
          }
          if (cmp != 0) return cmp < 0;
        }
        return false;
      });
    }
    _cursor = 0;
    _bookmarks.clear();
  }

  mutable std::mutex _mutex;
  std::vector<TableRow> _rows;  // changed only by the completer; empty while read from _source
  std::shared_ptr<TableRowSource> _source;  // until every row is held
  const std::size_t _rowCount;
  std::vector<ULONG> _columns;
  const RowCompleter _complete;
  std::vector<bool> _completed;  // per row, when there is a completer
  std::unordered_map<std::size_t, TableRow> _completedRows;  // completed rows of _source
  // Buffers of QueryRows kept for their room: the values of one row, and a row read from
  // _source. Empty between calls.
  std::vector<PropValue> _rowValues;
  TableRow _readRow;
  std::vector<SPropValue> _plainValues;  // a row's plain values (ReadPlainColumns)
  // Per column of _aloneFor: no other column of the set has its identifier.
  std::vector<ULONG> _aloneFor;
  std::vector<char> _alone;
  bool _allVisible = true;
  std::vector<std::size_t> _visible;
  std::size_t _cursor = 0;
  std::unique_ptr<RestrictionCopy> _restriction;
  std::vector<SSortOrder> _sort;
  std::map<BOOKMARK, std::size_t> _bookmarks;
  BOOKMARK _nextBookmark = BOOKMARK_END + 1;
};

}  // namespace

ComPtr<IMAPITable> CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns) {
  return MakeObject<SnapshotTable>(std::move(rows), std::move(defaultColumns));
}

HRESULT CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = CreateTable(std::move(rows), std::move(defaultColumns)).Detach();
  return S_OK;
}

ComPtr<IMAPITable> CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns, RowCompleter complete) {
  return MakeObject<SnapshotTable>(std::move(rows), std::move(defaultColumns), std::move(complete));
}

HRESULT CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns, RowCompleter complete,
                    LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = CreateTable(std::move(rows), std::move(defaultColumns), std::move(complete)).Detach();
  return S_OK;
}

ComPtr<IMAPITable> CreateTable(std::shared_ptr<TableRowSource> source, std::vector<ULONG> defaultColumns,
                               RowCompleter complete) {
  return MakeObject<SnapshotTable>(std::vector<TableRow>{}, std::move(defaultColumns), std::move(complete),
                                   std::move(source));
}

HRESULT CreateTable(std::shared_ptr<TableRowSource> source, std::vector<ULONG> defaultColumns, RowCompleter complete,
                    LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (source == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = CreateTable(std::move(source), std::move(defaultColumns), std::move(complete)).Detach();
  return S_OK;
}

TableRow TableRowFromProps(const SPropValue* values, ULONG count) {
  return PropValuesFromArray(values, count);
}

std::vector<TableRow> TableRowsFromRowSet(const SRowSet& rows) {
  std::vector<TableRow> out;
  out.reserve(rows.cRows);
  for (ULONG i = 0; i < rows.cRows; ++i) out.push_back(TableRowFromProps(rows.aRow[i].lpProps, rows.aRow[i].cValues));
  return out;
}

}  // namespace mapi
