// Writing a table context: the column descriptions, the row index (row id -> row number) and
// the row matrix. A row holds 8-byte cells first (after the row id and row version, which open
// every row), then 4-byte cells (including references to values stored elsewhere), 2-byte and
// 1-byte cells, then the cell existence bitmap. Values too large for a cell go to heap items, or
// to subnodes over 3580 bytes. The row matrix is a heap item while it fits one; past that it is a
// subnode whose blocks each hold a whole number of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ltp/encoded_node.h"
#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/table_context.h"
#include "pst/status.h"

namespace pst {

inline constexpr PropTag kTagLtpRowId = 0x67F20003;   // first cell of every row: the row id
inline constexpr PropTag kTagLtpRowVer = 0x67F30003;  // second cell: the row's version

// The row layout of a column set: column descriptions (in ascending tag order) and group ends.
struct TableLayout {
  std::vector<ColumnDesc> columns;
  std::uint16_t end_4b = 0;
  std::uint16_t end_2b = 0;
  std::uint16_t end_1b = 0;
  std::uint16_t row_size = 0;

  const ColumnDesc* Find(PropTag tag) const;
};

// The layout of a table with `tags` (the row id and row version columns are added when
// missing). kInvalidArgument for an unknown type, a tag given twice, or more than 255 columns.
Result<TableLayout> MakeTableLayout(const std::vector<PropTag>& tags);

// One row to store: its id and the values of the columns it has (tags of the layout; others
// are refused). The row id cell gets the row id when the row has no value for it.
struct TableRowInput {
  std::uint32_t row_id = 0;
  std::vector<PropertyInput> values;
};

// A row kept compactly in memory: its id and its cells one after the other (tag, size, value
// bytes) in one buffer, so that a table of many rows held in memory costs about its stored
// size instead of one allocation per cell.
class PackedRow {
 public:
  PackedRow() = default;
  PackedRow(std::uint32_t row_id, const std::vector<PropertyInput>& values);
  explicit PackedRow(const TableRowInput& row) : PackedRow(row.row_id, row.values) {}
  // The values for which keep(value) holds, in the order given, then those of `more`: a row of
  // some of a larger set of values, packed without copying the set first.
  template <typename Keep>
  PackedRow(std::uint32_t row_id, const std::vector<PropertyInput>& values, Keep&& keep,
            const std::vector<PropertyInput>& more = {})
      : _row_id(row_id) {
    std::size_t size = 0;
    for (const PropertyInput& v : values) {
      if (keep(v)) size += 8 + v.value.size();
    }
    for (const PropertyInput& v : more) size += 8 + v.value.size();
    _cells.reserve(size);
    for (const PropertyInput& v : values) {
      if (keep(v)) Append(v);
    }
    for (const PropertyInput& v : more) Append(v);
  }

  std::uint32_t row_id() const { return _row_id; }
  // The cells in the order given.
  std::vector<PropertyInput> Values() const;
  // Calls `f(tag, data, size)` for each cell in the order given.
  template <typename F>
  void ForEach(F&& f) const {
    std::size_t at = 0;
    while (at + 8 <= _cells.size()) {
      const std::uint8_t* p = _cells.data() + at;
      const PropTag tag = static_cast<PropTag>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
      const std::size_t size = static_cast<std::size_t>(p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24);
      f(tag, p + 8, size);
      at += 8 + size;
    }
  }

 private:
  void Append(const PropertyInput& v);

  std::uint32_t _row_id = 0;
  Bytes _cells;
};

// Encodes a whole table. `unicode` selects the row index's 4-byte row numbers (2-byte in 8-bit
// files); `block_size` is the format's largest data block. Row ids must be distinct.
Result<EncodedNode> EncodeTableContext(const TableLayout& layout, const std::vector<TableRowInput>& rows,
                                       bool unicode, std::size_t block_size,
                                       const SubnodeIdSource& new_subnode);
// The same from packed rows.
Result<EncodedNode> EncodePackedTableContext(const TableLayout& layout, const std::vector<PackedRow>& rows,
                                             bool unicode, std::size_t block_size,
                                             const SubnodeIdSource& new_subnode);

}  // namespace pst
