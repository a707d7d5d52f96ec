/*
 * Opens a table stored in a node's heap and gives access to its rows and cells. Open reads the
 * header and the row index into a list of rows sorted by row number; the row matrix is opened
 * later, by the first call that needs a row. RowView finds the bytes of a row, LocateCell finds a
 * cell's value from them, and ReadRow, Cell and RowValues build copies on top of these two. For a
 * matrix in a subnode the table holds one block at a time, so reading a row of another block
 * replaces the bytes behind earlier views.
 */
#include "pst/ltp/table_context.h"

#include <algorithm>
#include <string>

#include "pst/ltp/bth.h"
#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/prop_types.h"
#include "pst/ltp/property_context.h"

namespace pst {

// REQUIRES kSize readable bytes at p; TableInfo::DecodeFrom checks the item's length for all
// columns before it calls this.
ColumnDesc ColumnDesc::DecodeFrom(const std::uint8_t* p) {
  ColumnDesc c;
  c.tag = le::U32(p);
  c.offset = le::U16(p + 4);
  c.size = p[6];
  c.ceb_bit = p[7];
  return c;
}

Result<TableInfo> TableInfo::DecodeFrom(const Bytes& item, Nid nid) {
  if (item.size() < kHeaderSize) {
    return CorruptAt(nid, "table header has " + std::to_string(item.size()) + " bytes, fewer than 22");
  }
  TableInfo t;
  t.type = item[0];
  const std::size_t count = item[1];
  t.end_4b = le::U16(item.data() + 2);
  t.end_2b = le::U16(item.data() + 4);
  t.end_1b = le::U16(item.data() + 6);
  t.row_size = le::U16(item.data() + 8);
  t.row_index = le::U32(item.data() + 10);
  t.rows_hnid = le::U32(item.data() + 14);
  if (t.type != kType) return CorruptAt(nid, "table header type is " + HexNumber(t.type) + ", not 0x7C");
  // Three columns need 22 + 3 * 8 = 46 bytes. A longer item is accepted and its tail ignored.
  if (item.size() < kHeaderSize + count * ColumnDesc::kSize) {
    return CorruptAt(nid, "table header of " + std::to_string(item.size()) + " bytes is too short for " +
                              std::to_string(count) + " columns");
  }
  // One bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2.
  const std::size_t bitmap_size = (count + 7) / 8;
  // The last comparison keeps the whole bitmap inside the row, which lets LocateCell and
  // CheckCells index it without a check of their own.
  if (!(t.end_4b <= t.end_2b && t.end_2b <= t.end_1b && t.end_1b + bitmap_size <= t.row_size)) {
    return CorruptAt(nid, "table row layout " + std::to_string(t.end_4b) + "/" + std::to_string(t.end_2b) + "/" +
                              std::to_string(t.end_1b) + "/" + std::to_string(t.row_size) +
                              " is out of order or leaves no room for the cell bitmap");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ColumnDesc c = ColumnDesc::DecodeFrom(item.data() + kHeaderSize + i * ColumnDesc::kSize);
    // A cell must end at or before end_1b, where the bitmap starts, so no cell can overlap the
    // bitmap. The sum is made in std::size_t, and a cell of no width is refused.
    if (c.offset + static_cast<std::size_t>(c.size) > t.end_1b || c.size == 0) {
      return CorruptAt(nid, "column " + HexNumber(c.tag) + " spans bytes " + std::to_string(c.offset) + "+" +
                                std::to_string(c.size) + ", outside the row's cells (" + std::to_string(t.end_1b) + ")");
    }
    // The limit is the bitmap's whole bytes, not the column count: with 9 columns, bits 0 to 15
    // pass.
    if (c.ceb_bit >= bitmap_size * 8) {
      return CorruptAt(nid, "column " + HexNumber(c.tag) + " has cell bit " + std::to_string(c.ceb_bit) +
                                ", outside the bitmap of " + std::to_string(count) + " columns");
    }
    t.columns.push_back(c);
  }
  return t;
}

Result<TableContext::OpenedParts> TableContext::OpenParts(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(Heap heap, Heap::Open(std::move(node)));
  // Taken from the heap, because node has been moved into it.
  const Nid nid = heap.nid();
  // Tested before the root item is read, so that a heap of another kind is reported as such and
  // not as a damaged table header.
  if (heap.client_signature() != kHeapClientTable) {
    return CorruptAt(nid, "heap client signature is " + HexNumber(heap.client_signature()) + ", not a table (0x7C)");
  }
  PST_ASSIGN_OR_RETURN(const Bytes header, heap.Read(heap.user_root()));
  PST_ASSIGN_OR_RETURN(TableInfo info, TableInfo::DecodeFrom(header, nid));
  return OpenedParts{std::move(heap), std::move(info)};
}

Result<std::optional<BTreeOnHeap>> TableContext::OpenRowIndex(Heap& heap, const TableInfo& info) {
  // A table without a row index is valid and has no rows, whatever its matrix holds.
  if (info.row_index == 0) return std::optional<BTreeOnHeap>();
  PST_ASSIGN_OR_RETURN(BTreeOnHeap index, BTreeOnHeap::Open(heap, info.row_index));
  const std::size_t entry = index.header().entry_size;
  // Open decodes keys as 4 bytes and values as 2 or 4 bytes without further checks, so other sizes
  // must be refused here.
  if (index.header().key_size != 4 || (entry != 2 && entry != 4)) {
    return CorruptAt(heap.nid(), "row index has key size " + std::to_string(index.header().key_size) +
                                     " and entry size " + std::to_string(entry) + ", not 4 and 2 or 4");
  }
  return std::optional<BTreeOnHeap>(index);
}

Result<TableContext> TableContext::Open(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(OpenedParts parts, OpenParts(std::move(node)));
  PST_ASSIGN_OR_RETURN(std::optional<BTreeOnHeap> index, OpenRowIndex(parts.heap, parts.info));
  std::vector<RowRef> rows;
  if (index) {
    // The width of the stored row numbers differs between files but is the same throughout one
    // index, so it is settled once before the walk.
    const bool wide = index->header().entry_size == 4;
    PST_RETURN_IF_ERROR(index->ForEach([&rows, wide](const std::uint8_t* key, const std::uint8_t* value) {
      rows.push_back(RowRef{le::U32(key), wide ? le::U32(value) : le::U16(value)});
      return Status::Ok();
    }));
  }
  // The index is in row id order, which a table written row by row shares with its row numbers:
  // sorted only when it is not.
  const auto byNumber = [](const RowRef& a, const RowRef& b) { return a.number < b.number; };
  // The rest of the class relies on this order: CheckMatrixShape takes the last entry for the
  // farthest row, and reading rows in turn goes through the matrix block by block.
  if (!std::is_sorted(rows.begin(), rows.end(), byNumber)) std::sort(rows.begin(), rows.end(), byNumber);
  // The index refers to parts.heap, so the heap may be moved into the table only now that the walk
  // over the index is done.
  return TableContext(std::move(parts.heap), std::move(parts.info), std::move(rows));
}

Result<std::size_t> TableContext::CountRows(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(OpenedParts parts, OpenParts(std::move(node)));
  PST_ASSIGN_OR_RETURN(std::optional<BTreeOnHeap> index, OpenRowIndex(parts.heap, parts.info));
  if (!index) return std::size_t{0};
  return index->CountEntries();
}

// The pointer leads into the table's own column list and must not outlive the table. If a tag
// occurs twice, the first column wins.
const ColumnDesc* TableContext::FindColumn(PropTag tag) const {
  for (const auto& c : _info.columns) {
    if (c.tag == tag) return &c;
  }
  return nullptr;
}

// Returns the position in the sorted list, which is what RowView and ReadRow take, not the row
// number stored in the index. In a table with row numbers 0, 2 and 5, the row numbered 5 is found
// at position 2. The search is linear because the list is ordered by number and not by id.
Result<std::size_t> TableContext::FindRow(std::uint32_t row_id) const {
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    if (_rows[i].row_id == row_id) return i;
  }
  return NotFound("row " + HexNumber(row_id) + " not in table " + HexNumber(nid()));
}

// Finds where the matrix lives and, for a subnode, how many rows go into a block. Later calls
// return at once.
Status TableContext::OpenMatrix() {
  if (_matrix_open) return Status::Ok();
  const std::uint32_t hnid = _info.rows_hnid;
  if (hnid == 0) {
    // No row matrix: the table has no rows.
  } else if (IsHid(hnid)) {
    PST_ASSIGN_OR_RETURN(_matrix_item, _heap.Read(hnid));
  } else {
    PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> sub, _heap.node()->OpenSubnode(hnid));
    _matrix_node = std::move(sub);
    PST_ASSIGN_OR_RETURN(_matrix_blocks, _matrix_node->BlockCount());
    if (_matrix_blocks > 0) {
      // Every block but the last holds the same whole number of rows.
      PST_ASSIGN_OR_RETURN(_block, _matrix_node->ReadSharedBlock(0));
      _cached_block = 0;
      _first_block_size = _block->size();
      // The division drops the unused tail of a block: 1000 bytes with rows of 300 hold 3 rows and
      // leave 100 bytes over.
      _rows_per_block = _block->size() / _info.row_size;
      // RowView divides by this count, so a first block too short for a single row has to fail
      // here.
      if (_rows_per_block == 0) {
        return CorruptAt(nid(), "row matrix block of " + std::to_string(_block->size()) + " bytes holds no row of " +
                                    std::to_string(_info.row_size));
      }
    }
  }
  // Set last, so that an opening that failed partway is tried again by the next call instead of
  // being taken for done.
  _matrix_open = true;
  return Status::Ok();
}

Result<TableRow> TableContext::ReadRow(std::size_t row) {
  TableRow out;
  PST_RETURN_IF_ERROR(ReadRowInto(row, out));
  return out;
}

Status TableContext::ReadRowInto(std::size_t row, TableRow& out) {
  // RowView refuses a position past the end, which makes the index into _rows below valid. On
  // failure out keeps its former content.
  PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, RowView(row));
  out.row_id = _rows[row].row_id;
  out.data.assign(bytes.begin(), bytes.end());
  return Status::Ok();
}

Result<std::span<const std::uint8_t>> TableContext::RowView(std::size_t row) {
  if (row >= _rows.size()) return NotFound("row " + std::to_string(row) + " not in table " + HexNumber(nid()));
  if (!_matrix_open) PST_RETURN_IF_ERROR(OpenMatrix());  // once: a Status is made even when ok
  // The position selects an entry; the entry's stored number says where the row lies. The two
  // differ as soon as the numbers have gaps.
  const std::size_t number = _rows[row].number;
  const std::size_t size = _info.row_size;
  // The row as named in errors (made only for one).
  const auto where = [&] { return "row " + std::to_string(number) + " (id " + HexNumber(_rows[row].row_id) + ")"; };
  if (!_matrix_node) {
    // A heap item holds the rows back to back, with no blocks. A table with rows but no matrix
    // also ends here: its item is empty, so the row lies outside.
    if ((number + 1) * size > _matrix_item.size()) {
      return CorruptAt(nid(), where() + " lies outside the row matrix of " + std::to_string(_matrix_item.size()) + " bytes");
    }
    return std::span<const std::uint8_t>(_matrix_item.data() + number * size, size);
  }
  // A subnode without blocks leaves the count at zero, and the division below needs it nonzero.
  if (_rows_per_block == 0) return CorruptAt(nid(), where() + ": the row matrix is empty");
  // With 3 rows per block, row number 7 lies in block 2 as its second row (within = 1).
  const std::size_t block = number / _rows_per_block;
  const std::size_t within = number % _rows_per_block;
  if (block >= _matrix_blocks) {
    return CorruptAt(nid(), where() + " lies in block " + std::to_string(block) + " of a row matrix of " +
                                std::to_string(_matrix_blocks) + " blocks");
  }
  // Rows read in order fetch a block once and then find it held.
  if (block != _cached_block) {
    PST_ASSIGN_OR_RETURN(_block, _matrix_node->ReadSharedBlock(block));
    // Updated after the read has succeeded, so that it does not name a block the table failed to
    // get.
    _cached_block = block;
  }
  // Checked against this block's own size: the rows per block come from the first block, and
  // another one, such as the last, may be shorter.
  if ((within + 1) * size > _block->size()) {
    return CorruptAt(nid(), where() + " lies outside row matrix block " + std::to_string(block) + " of " +
                                std::to_string(_block->size()) + " bytes");
  }
  return std::span<const std::uint8_t>(_block->data() + within * size, size);
}

Result<std::optional<PropertyValue>> TableContext::Cell(const TableRow& row, const ColumnDesc& column) {
  PST_ASSIGN_OR_RETURN(const CellView cell, LocateCell(row.data, column));
  // An absent cell gives nullopt, whereas a cell that exists with a zero reference gives a value
  // of no bytes.
  if (!cell.present) return std::optional<PropertyValue>();
  if (cell.in_subnode) {
    PST_ASSIGN_OR_RETURN(PropertyValue value, LoadHnidValue(_heap, column.tag, cell.hnid));
    return std::optional<PropertyValue>(std::move(value));
  }
  // The bytes are copied, as the view may point into the row or a heap item and would not last.
  return std::optional<PropertyValue>(PropertyValue(column.tag, Bytes(cell.bytes.begin(), cell.bytes.end())));
}

// REQUIRES a column of this table. The size test on the row, together with the header checks, then
// keeps each access to the row's bytes in bounds.
Result<TableContext::CellView> TableContext::LocateCell(std::span<const std::uint8_t> row, const ColumnDesc& column) {
  if (row.size() != _info.row_size) {
    return Status(Code::kInvalidArgument, "row of " + std::to_string(row.size()) + " bytes is not of table " + HexNumber(nid()));
  }
  CellView view;
  const std::uint8_t bits = row[_info.end_1b + column.ceb_bit / 8u];
  // Bits count from the most significant one: bit 10 is in the second bitmap byte, under mask 0x80
  // >> 2 = 0x20.
  if ((bits & (0x80u >> (column.ceb_bit % 8u))) == 0) return view;
  view.present = true;
  const std::uint16_t type = PropTypeOf(column.tag);
  // Reached for existing cells alone, so a column of unknown type does no harm while its rows
  // leave it empty.
  if (!IsKnownType(type)) return CorruptAt(nid(), "column " + HexNumber(column.tag) + " has an unknown type");
  // Multi-valued types count as variable in size even when their elements are fixed, since the
  // number of elements varies.
  const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
  // The same rule as InCell, which the row encoder uses; the two must agree for written rows to be
  // read back.
  if (fixed != 0 && fixed <= 8) {
    if (column.size != fixed) {
      return CorruptAt(nid(), "column " + HexNumber(column.tag) + " is " + std::to_string(column.size) +
                                  " bytes wide, its type takes " + std::to_string(fixed));
    }
    view.bytes = row.subspan(column.offset, fixed);
    view.size = fixed;
    return view;
  }
  if (column.size != 4) {
    return CorruptAt(nid(), "column " + HexNumber(column.tag) + " is " + std::to_string(column.size) +
                                " bytes wide, not 4 for a value stored by reference");
  }
  view.hnid = le::U32(row.data() + column.offset);
  if (view.hnid == 0) {
    // No bytes.
  } else if (IsHid(view.hnid)) {
    PST_ASSIGN_OR_RETURN(view.bytes, _heap.View(view.hnid));
    view.size = view.bytes.size();
  } else {
    PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> sub, _heap.node()->OpenSubnode(view.hnid));
    // The subnode is opened for its size alone. The view's bytes stay empty, and the caller loads
    // the data through hnid.
    PST_ASSIGN_OR_RETURN(view.size, sub->DataSize());
    view.in_subnode = true;
  }
  // This also catches a zero reference for a fixed type wider than 8 bytes: its size is 0, which
  // does not match.
  if (fixed != 0 && view.size != fixed) {
    return CorruptAt(nid(), "cell of column " + HexNumber(column.tag) + " has " + std::to_string(view.size) +
                                " bytes, its type takes " + std::to_string(fixed));
  }
  return view;
}

Status TableContext::CheckCells(std::span<const ColumnDesc> columns) {
  // Per column: a cell held in the row (its checks depend on the column alone) needs locating
  // once; a by-reference cell naming a heap item is in bounds when its page has that many
  // items; any other cell is located in full.
  struct ColumnCheck {
    // Points into the caller's span, which outlasts this call.
    const ColumnDesc* column = nullptr;
    bool in_row = false;    // a known fixed type of at most 8 bytes
    bool by_hid = false;    // a known variable-size type, 4 bytes wide: its hnid may be a hid
    bool settled = false;   // in_row, and one of its cells located
  };
  std::vector<ColumnCheck> checks;
  checks.reserve(columns.size());
  for (const ColumnDesc& column : columns) {
    ColumnCheck check;
    check.column = &column;
    const std::uint16_t type = PropTypeOf(column.tag);
    // An unknown type leaves both flags false, so its first existing cell goes to LocateCell and
    // fails there with the usual error. Fixed types wider than 8 bytes have no flag either: the
    // size of each of their values must be compared.
    if (IsKnownType(type)) {
      const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
      check.in_row = fixed != 0 && fixed <= 8;
      check.by_hid = fixed == 0 && column.size == 4;
    }
    checks.push_back(check);
  }
  // Item counts of the heap's pages, once read (0: not read yet; a page holds 1 item at least
  // when one of its items is named).
  std::vector<std::uint16_t> item_counts;
  // The test comes before the decrement, so with 3 rows r runs 2, 1, 0 and the unsigned counter
  // does not wrap inside the loop.
  for (std::size_t r = _rows.size(); r-- > 0;) {
    PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> row, RowView(r));
    for (ColumnCheck& check : checks) {
      if (check.settled) continue;
      const ColumnDesc& column = *check.column;
      const std::uint8_t bits = row[_info.end_1b + column.ceb_bit / 8u];
      if ((bits & (0x80u >> (column.ceb_bit % 8u))) == 0) continue;
      if (check.by_hid) {
        const std::uint32_t hnid = le::U32(row.data() + column.offset);
        if (hnid == 0) continue;
        if (IsHid(hnid)) {
          const std::uint32_t page = HidPage(hnid);
          const std::uint32_t item = HidIndex(hnid);
          // Item numbers start at 1. Once a page is known to hold 12 items, items 1 to 12 pass
          // without a heap access; item 0, item 13 or a page not read yet goes on to LocateCell,
          // which decides and words the error.
          if (item != 0 && page < item_counts.size() && item <= item_counts[page]) continue;
        }
      }
      PST_RETURN_IF_ERROR(LocateCell(row, column).status());
      if (check.in_row) {
        // Settled by an existing cell only. Absent cells were skipped above, because a loop over
        // LocateCell would not find a wrong column width through them either.
        check.settled = true;
      } else if (check.by_hid) {
        const std::uint32_t hnid = le::U32(row.data() + column.offset);
        // A value in a subnode teaches nothing about heap pages, so the next such cell is located
        // in full again.
        if (!IsHid(hnid)) continue;
        // The page was read and checked by LocateCell just now.
        const std::uint32_t page = HidPage(hnid);
        PST_ASSIGN_OR_RETURN(const std::size_t count, _heap.ItemCount(page));
        // The list is indexed by page number and grows to the highest page met; the entries added
        // in between stay 0 and so count as not read.
        if (page >= item_counts.size()) item_counts.resize(page + 1u, 0);
        item_counts[page] = static_cast<std::uint16_t>(count);
      }
    }
  }
  return Status::Ok();
}

// Adds up the least number of bytes the rows call for and compares it with the size of the matrix,
// which stands in for reading every block.
Status TableContext::CheckMatrixShape() {
  if (_rows.empty()) return Status::Ok();
  if (!_matrix_open) PST_RETURN_IF_ERROR(OpenMatrix());
  // Rows are in ascending row number: the last lies farthest into the matrix. RowView finds
  // its bounds errors before it reads a block other than the one it holds.
  const std::size_t last = _rows.size() - 1;
  // In these cases the last row decides alone. In a heap item, if the farthest row fits, all rows
  // fit; for a subnode, RowView reports the empty matrix or the block past the end.
  if (!_matrix_node || _rows_per_block == 0 || _rows[last].number / _rows_per_block >= _matrix_blocks) {
    return RowView(last).status();
  }
  // Per block holding rows: the bytes its rows need (the end of its farthest row). The first
  // block holds its rows whole: its size gave the rows a block holds.
  const std::size_t size = _info.row_size;
  // With rows of 100 bytes, 3 to a block, and row numbers 0 to 7, there are 7 / 3 + 1 = 3 entries:
  // block 1 needs 300 bytes and block 2 needs (7 % 3 + 1) * 100 = 200.
  std::vector<std::uint64_t> needed(_rows[last].number / _rows_per_block + 1, 0);
  for (const RowRef& row : _rows) {
    std::uint64_t& block = needed[row.number / _rows_per_block];
    block = std::max<std::uint64_t>(block, std::uint64_t{row.number % _rows_per_block + 1} * size);
  }
  // Block 0 counts with its real size, including any unused tail, so the sum below starts at block
  // 1. In the example above, a first block of 320 bytes gives 320 + 300 + 200 = 820.
  std::uint64_t total = _first_block_size;
  for (std::size_t b = 1; b < needed.size(); ++b) total += needed[b];
  PST_ASSIGN_OR_RETURN(const std::uint64_t data_size, _matrix_node->DataSize());
  // The total is a lower bound, as unused tails of later blocks are not in it, so a larger matrix
  // is no error.
  if (data_size < total) {
    return CorruptAt(nid(), "row matrix of " + std::to_string(data_size) + " bytes in " +
                                std::to_string(_matrix_blocks) + " blocks is too small for its " +
                                std::to_string(_rows.size()) + " rows, which take " + std::to_string(total));
  }
  return Status::Ok();
}

// The first cell that fails ends the call with its error, and the values gathered so far are
// dropped.
Result<std::vector<PropertyValue>> TableContext::RowValues(const TableRow& row) {
  std::vector<PropertyValue> out;
  for (const auto& column : _info.columns) {
    PST_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, Cell(row, column));
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace pst
