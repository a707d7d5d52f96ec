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

// Encodes a whole table. `unicode` selects the row index's 4-byte row numbers (2-byte in 8-bit
// files); `block_size` is the format's largest data block. Row ids must be distinct.
Result<EncodedNode> EncodeTableContext(const TableLayout& layout, const std::vector<TableRowInput>& rows,
                                       bool unicode, std::size_t block_size,
                                       const SubnodeIdSource& new_subnode);

}  // namespace pst
