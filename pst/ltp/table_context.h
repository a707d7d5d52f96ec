// Table context: a table of rows (folders of a folder, messages of a folder, recipients and
// attachments of a message) and columns (properties). Its heap holds the table header, a
// B-tree mapping row ids to row numbers, and the row matrix (in a heap item, or in a subnode
// whose blocks each hold a whole number of rows). Fixed-size values up to 8 bytes sit in the
// row; others are heap items or subnodes named by the row. A bitmap at the end of each row says
// which cells exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property_value.h"
#include "pst/status.h"

namespace pst {

// TCOLDESC: one column.
struct ColumnDesc {
  static constexpr std::size_t kSize = 8;

  PropTag tag = 0;
  std::uint16_t offset = 0;   // ibData: where the cell starts in the row
  std::uint8_t size = 0;      // cbData: bytes of the cell
  std::uint8_t ceb_bit = 0;   // iBit: the cell's bit in the cell existence bitmap

  static ColumnDesc DecodeFrom(const std::uint8_t* p);
};

// TCINFO: the table header.
struct TableInfo {
  static constexpr std::size_t kHeaderSize = 22;
  static constexpr std::uint8_t kType = 0x7C;

  std::uint8_t type = 0;
  std::uint16_t end_4b = 0;   // rgib[TCI_4b]: end of the 8- and 4-byte cells
  std::uint16_t end_2b = 0;   // rgib[TCI_2b]
  std::uint16_t end_1b = 0;   // rgib[TCI_1b]: start of the cell existence bitmap
  std::uint16_t row_size = 0; // rgib[TCI_bm]: bytes of one row
  Hid row_index = 0;          // hidRowIndex: B-tree of row id -> row number
  std::uint32_t rows_hnid = 0;  // hnidRows: the row matrix (0: no rows)
  std::vector<ColumnDesc> columns;

  // Decodes and checks the header: sizes in order, every column inside the row, every bit
  // inside the bitmap.
  static Result<TableInfo> DecodeFrom(const Bytes& item, Nid nid);
};

// One row's bytes and its id.
struct TableRow {
  std::uint32_t row_id = 0;
  Bytes data;
};

class TableContext {
 public:
  // Reads the header and the row index of `node`; rows are read on demand.
  static Result<TableContext> Open(std::shared_ptr<Node> node);
  // The number of rows of the table of `node`, read and checked as Open reads and checks the
  // table (its heap, its header, every item of its row index), without keeping the row ids:
  // fails exactly where Open fails, with the same error.
  static Result<std::size_t> CountRows(std::shared_ptr<Node> node);

  TableContext(TableContext&&) = default;
  TableContext& operator=(TableContext&&) = default;

  Nid nid() const { return _heap.nid(); }
  const std::vector<ColumnDesc>& columns() const { return _info.columns; }
  const ColumnDesc* FindColumn(PropTag tag) const;

  std::size_t RowCount() const { return _rows.size(); }
  // Row id of row `row` (rows in row-number order). REQUIRES row < RowCount().
  std::uint32_t RowId(std::size_t row) const { return _rows[row].row_id; }
  // The row's number for a row id; kNotFound when the table has no such row.
  Result<std::size_t> FindRow(std::uint32_t row_id) const;

  // Reads row `row`. kCorrupt when it lies outside the row matrix.
  Result<TableRow> ReadRow(std::size_t row);
  // The same into `out`, whose bytes keep their room from one row to the next (a reader of
  // every row allocates once).
  Status ReadRowInto(std::size_t row, TableRow& out);

  // The bytes of row `row` where the table keeps them, checked as ReadRowInto checks them and
  // not copied: they stay valid until the table reads another row (cells and heap items do not
  // move them).
  Result<std::span<const std::uint8_t>> RowView(std::size_t row);

  // The value of one cell; nullopt when the row has no value for the column.
  Result<std::optional<PropertyValue>> Cell(const TableRow& row, const ColumnDesc& column);

  // Where one cell's value lies, found and checked as Cell checks it (its width, its heap item,
  // its subnode and the size its type takes) without copying or loading it.
  struct CellView {
    bool present = false;     // false: the row has no value for the column
    bool in_subnode = false;  // the value is the data of subnode `hnid`, of `size` bytes
    std::uint32_t hnid = 0;
    std::uint64_t size = 0;
    // A value held in the row or in a heap item: valid until the table reads another row or
    // heap item.
    std::span<const std::uint8_t> bytes;
  };
  Result<CellView> LocateCell(std::span<const std::uint8_t> row, const ColumnDesc& column);
  // Checks every row as a loop from the last row to the first would that takes each row's
  // RowView and then LocateCell of each of `columns` in turn: it fails where that loop fails,
  // with the same error, and succeeds where it succeeds. Nothing is copied or kept: a cell
  // held in the row is located once per column (its checks depend on the column alone), and
  // a heap item once its page's item count is known. The last rows first: the first rows'
  // blocks are then the most recently read.
  Status CheckCells(std::span<const ColumnDesc> columns);
  // Checks that the row matrix is large enough for every row, reading no block of it but the
  // first (which the next RowView of a row of that block then takes from the table): fails
  // with RowView's error where the matrix's item, its first block or its block count leave a
  // row outside, and with kCorrupt where the matrix's data size is smaller than its blocks
  // past the first must be for the rows they hold. A row that passes may still fail RowView
  // where one of those blocks does not read, does not check or is shorter than its rows.
  Status CheckMatrixShape();
  // All values of a row, in column order, without the absent ones.
  Result<std::vector<PropertyValue>> RowValues(const TableRow& row);

 private:
  struct RowRef {
    std::uint32_t row_id = 0;
    std::uint32_t number = 0;
  };
  struct OpenedParts {
    Heap heap;
    TableInfo info;
  };
  // The table's heap and checked header.
  static Result<OpenedParts> OpenParts(std::shared_ptr<Node> node);
  // The table's row index (row id -> row number), its key and entry sizes checked; nullopt
  // for a table without one. The index refers to heap.
  static Result<std::optional<BTreeOnHeap>> OpenRowIndex(Heap& heap, const TableInfo& info);
  TableContext(Heap heap, TableInfo info, std::vector<RowRef> rows)
      : _heap(std::move(heap)), _info(std::move(info)), _rows(std::move(rows)) {}
  Status OpenMatrix();

  Heap _heap;
  TableInfo _info;
  std::vector<RowRef> _rows;  // ascending row number
  // The row matrix: a heap item in memory, or a subnode read one block at a time.
  bool _matrix_open = false;
  Bytes _matrix_item;
  std::shared_ptr<Node> _matrix_node;
  std::size_t _matrix_blocks = 0;
  std::size_t _rows_per_block = 0;
  std::size_t _first_block_size = 0;
  std::size_t _cached_block = static_cast<std::size_t>(-1);
  std::shared_ptr<const Bytes> _block;  // as the file's block cache holds it
};

}  // namespace pst
