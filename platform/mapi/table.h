// The one table implementation of this system: a snapshot of rows behind IMAPITable. Profile,
// service, provider and store tables are made here, and the store provider makes its
// hierarchy, contents, attachment and recipient tables with CreateTable too.
//
// Behaviour: SetColumns chooses the columns (a column a row lacks reads as PT_ERROR holding
// MAPI_E_NOT_FOUND; a PT_UNSPECIFIED column takes the row's value of that identifier whatever
// its type); QueryRows pages from a cursor; SeekRow / SeekRowApprox / QueryPosition move and
// report it; Restrict evaluates RES_AND, RES_OR, RES_NOT, RES_CONTENT (FL_FULLSTRING,
// FL_SUBSTRING, FL_PREFIX, FL_IGNORECASE, FL_LOOSE), RES_PROPERTY (RELOP_LT..RELOP_NE),
// RES_COMPAREPROPS, RES_BITMASK, RES_SIZE and RES_EXIST (see restriction.h); SortTable sorts
// stably on any number of keys; FindRow and bookmarks work on the visible rows.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/mapi/com_ptr.h"
#include "platform/mapi/imapitable.h"
#include "platform/mapi/prop_value.h"

namespace mapi {

// One row: its properties in any order.
using TableRow = std::vector<PropValue>;

// A table over rows (taken over by the table). defaultColumns is the column set before
// SetColumns; when empty it is every tag found in the rows, in order of first appearance.
ComPtr<IMAPITable> CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns = {});
// The same, handed out through a MAPI out argument (MAPI_E_INVALID_PARAMETER for null).
HRESULT CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns,
                    LPMAPITABLE* lppTable);

// Tables whose rows are made cheaply with some columns left out (a store's contents table,
// whose rows come from an index that holds only some properties of each message) complete
// a row on demand: `complete` gets the row's index in `rows` and the row as made, and replaces
// it with the row in full. The table calls it at most once per row, under its own lock: for
// the rows QueryRows returns when the column set names a tag the row lacks, and for every row
// before Restrict, FindRow, SortTable and QueryColumns(TBL_ALL_COLUMNS), which may read any
// property. A row the completer cannot complete is left as it is (its missing columns read
// as MAPI_E_NOT_FOUND). Rows read with only the columns they hold are never completed.
using RowCompleter = std::function<void(std::size_t index, TableRow& row)>;
ComPtr<IMAPITable> CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns, RowCompleter complete);
HRESULT CreateTable(std::vector<TableRow> rows, std::vector<ULONG> defaultColumns, RowCompleter complete,
                    LPMAPITABLE* lppTable);

// The rows of a table that reads them on demand instead of holding them (a store's contents
// table over a folder of any size). A table over a source holds per row only what its cursor
// and completion need: QueryRows reads the rows it returns, each when it returns it; Restrict,
// FindRow, SortTable and QueryColumns(TBL_ALL_COLUMNS), which may read every row, first read
// every row once and hold them from then on (the source is then let go).
class TableRowSource {
 public:
  virtual ~TableRowSource() = default;
  // The number of rows: the same at every call.
  virtual std::size_t RowCount() const = 0;
  // Row `index` (< RowCount()): the same row at every call. A failure is that of the table's
  // call that reads the row. Called under the table's lock.
  virtual HRESULT ReadRow(std::size_t index, TableRow* row) = 0;
  // Row `index` as far as the table shows it in `columns`: at least every value of the row
  // ReadRow gives whose property identifier is that of one of columns (the same values), and
  // possibly more. A source that can make a row's values one by one makes only these, for the
  // rows QueryRows returns; by default the whole row. Called under the table's lock.
  virtual HRESULT ReadColumns(std::size_t index, std::span<const ULONG> columns, TableRow* row) {
    (void)columns;
    return ReadRow(index, row);
  }
  // The values row `index` shows in `columns`, one per column and in their order, written as
  // plain MAPI values into values[0 .. columns.size()): what the table makes of ReadColumns'
  // row for that column set, made without building the row. Only values held in the
  // SPropValue itself, or binary values whose bytes the source keeps until its next call.
  // S_FALSE when the source does not make this row's values so (the table then reads the row
  // with ReadColumns); a failure is that of ReadColumns. By default S_FALSE. Called under the
  // table's lock.
  virtual HRESULT ReadPlainColumns(std::size_t index, std::span<const ULONG> columns, SPropValue* values) {
    (void)index;
    (void)columns;
    (void)values;
    return S_FALSE;
  }
};

// A table over source's rows, completed by `complete` as above (may be empty). defaultColumns
// must not be empty (an empty set reads every row to find the tags). The HRESULT form answers
// MAPI_E_INVALID_PARAMETER for a null source or out argument.
ComPtr<IMAPITable> CreateTable(std::shared_ptr<TableRowSource> source, std::vector<ULONG> defaultColumns,
                               RowCompleter complete);
HRESULT CreateTable(std::shared_ptr<TableRowSource> source, std::vector<ULONG> defaultColumns, RowCompleter complete,
                    LPMAPITABLE* lppTable);

// Rows copied from MAPI row sets or property arrays.
TableRow TableRowFromProps(const SPropValue* values, ULONG count);
std::vector<TableRow> TableRowsFromRowSet(const SRowSet& rows);

}  // namespace mapi
