/*
 * Builds a complete table node from column tags and rows. MakeTableLayout first fixes the place
 * and the cell bit of each column, and the encoders then fill rows by that layout, so one layout
 * must serve both steps. Both public encoders run the same template, which writes values and row
 * cells, sorts the row index, stores the matrix and fills in the header last, once the ids it
 * names are known. PackedRow is the compact form of a row, with cells packed by Append and read
 * back by ForEach.
 */
#include "pst/ltp/table_context_writer.h"

#include <algorithm>
#include <map>
#include <string>

#include "pst/ltp/bth_writer.h"
#include "pst/ltp/heap_writer.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/row_encoding.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

// Bytes a column takes in the row: fixed-size values up to 8 bytes sit in the cell, every
// other value is referenced by a 4-byte heap or subnode id.
std::size_t CellSize(std::uint16_t type) {
  const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
  return fixed != 0 && fixed <= 8 ? fixed : 4;
}

}  // namespace

const ColumnDesc* TableLayout::Find(PropTag tag) const {
  for (const auto& c : columns) {
    if (c.tag == tag) return &c;
  }
  return nullptr;
}

// Sorting brings equal tags next to each other, so one look at the neighbour finds duplicates. The
// two fixed columns are added only when absent, so a caller may list them without tripping that
// check.
Result<TableLayout> MakeTableLayout(const std::vector<PropTag>& tags) {
  std::vector<PropTag> all = tags;
  for (const PropTag fixed : {kTagLtpRowId, kTagLtpRowVer}) {
    if (std::find(all.begin(), all.end(), fixed) == all.end()) all.push_back(fixed);
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i] == all[i - 1]) {
      return Status(Code::kInvalidArgument, "column " + HexNumber(all[i]) + " is given twice");
    }
    if (!IsKnownType(PropTypeOf(all[i]))) {
      return Status(Code::kInvalidArgument, "column " + HexNumber(all[i]) + " has an unknown type");
    }
  }
  // The limit counts the two added columns. It lets the column count fit the header's single byte
  // and keeps cell bits within 8 bits.
  if (all.size() > 255) return Status(Code::kInvalidArgument, "a table holds at most 255 columns");
  TableLayout layout;
  layout.columns.resize(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    layout.columns[i].tag = all[i];
    layout.columns[i].size = static_cast<std::uint8_t>(CellSize(PropTypeOf(all[i])));
  }
  // Cell bits: row id 0, row version 1, then the columns in the order they sit in the row.
  std::size_t offset = 8;
  std::uint8_t bit = 2;
  // The two fixed columns ignore the running offset, which starts at 8 to leave them room. Their
  // bits 0 and 1 are likewise outside the running `bit`.
  const auto place = [&](ColumnDesc& c) {
    if (c.tag == kTagLtpRowId) {
      c.offset = 0;
      c.ceb_bit = 0;
    } else if (c.tag == kTagLtpRowVer) {
      c.offset = 4;
      c.ceb_bit = 1;
    } else {
      c.offset = static_cast<std::uint16_t>(offset);
      c.ceb_bit = bit++;
      offset += c.size;
    }
  };
  // Groups run from wide to narrow while `columns` stays in tag order, so only offsets and bits
  // follow the groups. With the two fixed columns, one 8-byte and one 2-byte column, the 8-byte
  // cell lands at 8 with bit 2 and end_4b is 16; the 2-byte cell lands at 16 with bit 3, and
  // end_2b and end_1b are both 18.
  for (const std::size_t group : {8, 4, 2, 1}) {
    for (auto& c : layout.columns) {
      if (c.size == group) place(c);
    }
    if (group == 4) layout.end_4b = static_cast<std::uint16_t>(offset);
    if (group == 2) layout.end_2b = static_cast<std::uint16_t>(offset);
    if (group == 1) layout.end_1b = static_cast<std::uint16_t>(offset);
  }
  // One existence bit per column, rounded up to bytes: 4 columns add 1 byte, 9 add 2.
  layout.row_size = static_cast<std::uint16_t>(offset + (all.size() + 7) / 8);
  return layout;
}

// Sums the sizes first so that the buffer is reserved once; the 8 is the tag and size ahead of
// each value, so a 4-byte value takes 12 bytes.
PackedRow::PackedRow(std::uint32_t row_id, const std::vector<PropertyInput>& values) : _row_id(row_id) {
  std::size_t size = 0;
  for (const PropertyInput& v : values) size += 8 + v.value.size();
  _cells.reserve(size);
  for (const PropertyInput& v : values) Append(v);
}

// ForEach decodes exactly this record (tag, size, bytes), so the two must change together.
void PackedRow::Append(const PropertyInput& v) {
  PutU32(_cells, v.tag);
  PutU32(_cells, static_cast<std::uint32_t>(v.value.size()));
  _cells.insert(_cells.end(), v.value.begin(), v.value.end());
}

std::vector<PropertyInput> PackedRow::Values() const {
  std::vector<PropertyInput> out;
  ForEach([&out](PropTag tag, const std::uint8_t* data, std::size_t size) {
    out.push_back(PropertyInput{tag, Bytes(data, data + size)});
  });
  return out;
}

namespace {

std::uint32_t RowIdOf(const TableRowInput& row) { return row.row_id; }
std::uint32_t RowIdOf(const PackedRow& row) { return row.row_id(); }

// Calls `f(tag, data, size)` for each cell of a row, stopping at the first error it returns.
template <typename F>
Status ForEachCell(const TableRowInput& row, F&& f) {
  for (const PropertyInput& v : row.values) PST_RETURN_IF_ERROR(f(v.tag, v.value.data(), v.value.size()));
  return Status::Ok();
}
// PackedRow::ForEach cannot be stopped, so after an error the remaining cells are walked but not
// passed to `f`, and the first error is kept.
template <typename F>
Status ForEachCell(const PackedRow& row, F&& f) {
  Status status = Status::Ok();
  row.ForEach([&](PropTag tag, const std::uint8_t* data, std::size_t size) {
    if (status.ok()) status = f(tag, data, size);
  });
  return status;
}

template <typename Row>
Result<EncodedNode> EncodeRows(const TableLayout& layout, const std::vector<Row>& rows, bool unicode,
                               std::size_t block_size, const SubnodeIdSource& new_subnode) {
  EncodedNode out;
  HeapWriter heap(kHeapClientTable, block_size);
  // The header goes first so that it is item 1 of page 0; its references are filled in last.
  const std::size_t header_size = TableInfo::kHeaderSize + ColumnDesc::kSize * layout.columns.size();
  PST_ASSIGN_OR_RETURN(const Hid header_hid, heap.Allocate(Bytes(header_size, 0)));

  const std::size_t row_size = layout.row_size;
  // The row matrix: one heap item while it fits one, else a subnode whose blocks each hold a
  // whole number of rows; the rows are encoded straight into their blocks.
  const bool in_heap = rows.size() * row_size <= kMaxHeapItem;
  // The minimum of 1 keeps the divisions below valid for a table without rows, which gets no
  // matrix block. Otherwise, 60 rows of 300 bytes with 8000-byte blocks give 26 rows per block,
  // hence three blocks of 26, 26 and 8 rows.
  const std::size_t per_block = in_heap ? std::max<std::size_t>(rows.size(), 1) : block_size / row_size;
  std::vector<Bytes> matrix((rows.size() + per_block - 1) / per_block);
  for (std::size_t b = 0; b < matrix.size(); ++b) {
    matrix[b].assign(std::min(per_block, rows.size() - b * per_block) * row_size, 0);
  }
  // Row id -> row number, sorted once at the end (ids arrive mostly in order).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
  index.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::uint32_t row_id = RowIdOf(row);
    index.emplace_back(row_id, static_cast<std::uint32_t>(r));
    std::uint8_t* const cells = matrix[r / per_block].data() + (r % per_block) * row_size;
    // Stores a value that does not sit in its cell and returns the heap or subnode id to put there
    // instead.
    const auto store = [&](const ColumnDesc&, const std::uint8_t* data, std::size_t size) -> Result<std::uint32_t> {
      if (size <= kMaxHeapItem) return heap.Allocate(data, size);
      PST_ASSIGN_OR_RETURN(const Nid sub, new_subnode());
      out.subnodes.push_back(EncodedSubnode{sub, SplitIntoBlocks(Bytes(data, data + size), block_size)});
      return sub;
    };
    const auto cells_of = [&row](auto&& f) { return ForEachCell(row, f); };
    PST_RETURN_IF_ERROR(EncodeRowCells(layout, row_id, cells_of, cells, store));
  }
  // Pairs sort by row id first, which brings duplicates together and gives the index its ascending
  // keys. The row number stays the position in `rows`, so the matrix keeps the caller's order.
  std::sort(index.begin(), index.end());
  for (std::size_t i = 1; i < index.size(); ++i) {
    if (index[i].first == index[i - 1].first) {
      return Status(Code::kInvalidArgument, "row id " + HexNumber(index[i].first) + " is given twice");
    }
  }

  // Stays 0 in the header when the table has no rows.
  std::uint32_t rows_hnid = 0;
  if (!rows.empty()) {
    if (in_heap) {
      PST_ASSIGN_OR_RETURN(rows_hnid, heap.Allocate(matrix.front()));
    } else {
      PST_ASSIGN_OR_RETURN(rows_hnid, new_subnode());
      out.subnodes.push_back(EncodedSubnode{rows_hnid, std::move(matrix)});
    }
  }
  if (!unicode && rows.size() > 0xFFFF) {
    return Status(Code::kInvalidArgument, "an 8-bit file's table holds at most 65535 rows");
  }
  std::vector<BthRecord> records;
  records.reserve(index.size());
  // A record is the 4-byte row id followed by the row number: id 0x21 at row 5 gives 21 00 00 00
  // 05 00 00 00, or 21 00 00 00 05 00 with 2-byte numbers.
  for (const auto& [id, number] : index) {
    BthRecord record;
    PutU32(record, id);
    if (unicode) {
      PutU32(record, number);
    } else {
      PutU16(record, static_cast<std::uint16_t>(number));
    }
    records.push_back(std::move(record));
  }
  PST_ASSIGN_OR_RETURN(const Hid row_index, WriteBTree(heap, 4, unicode ? 4 : 2, records));

  // The fields take 22 bytes plus 8 per column, so 4 columns make 54 bytes.
  Bytes header;
  header.push_back(TableInfo::kType);
  header.push_back(static_cast<std::uint8_t>(layout.columns.size()));
  PutU16(header, layout.end_4b);
  PutU16(header, layout.end_2b);
  PutU16(header, layout.end_1b);
  PutU16(header, layout.row_size);
  PutU32(header, row_index);
  PutU32(header, rows_hnid);
  PutU32(header, 0);  // hidIndex: not used
  for (const ColumnDesc& c : layout.columns) {
    PutU32(header, c.tag);
    PutU16(header, c.offset);
    header.push_back(c.size);
    header.push_back(c.ceb_bit);
  }
  // The root is set from the id Replace returns, not from the one reserved at the start.
  PST_ASSIGN_OR_RETURN(const Hid placed, heap.Replace(header_hid, std::move(header)));
  heap.SetRoot(placed);
  out.blocks = heap.Encode();
  return out;
}

}  // namespace

Result<EncodedNode> EncodeTableContext(const TableLayout& layout, const std::vector<TableRowInput>& rows,
                                       bool unicode, std::size_t block_size,
                                       const SubnodeIdSource& new_subnode) {
  return EncodeRows(layout, rows, unicode, block_size, new_subnode);
}

Result<EncodedNode> EncodePackedTableContext(const TableLayout& layout, const std::vector<PackedRow>& rows,
                                             bool unicode, std::size_t block_size,
                                             const SubnodeIdSource& new_subnode) {
  return EncodeRows(layout, rows, unicode, block_size, new_subnode);
}

}  // namespace pst
