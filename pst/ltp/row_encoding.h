// Encoding one row of a table context into its bytes in the row matrix, shared by the table
// encoder (a whole table at once) and the table editor (one row changed in place).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/prop_types.h"
#include "pst/ltp/table_context_writer.h"

namespace pst {

// Whether a column's values sit in the row itself (fixed-size values up to 8 bytes); every
// other value is referenced from the row by a 4-byte heap or subnode id.
inline bool InCell(std::uint16_t type) {
  const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
  return fixed != 0 && fixed <= 8;
}

// Sets the cell existence bit of column `c` in the row at `cells`.
inline void SetCellBit(const TableLayout& layout, std::uint8_t* cells, const ColumnDesc& c) {
  cells[layout.end_1b + c.ceb_bit / 8u] |= static_cast<std::uint8_t>(0x80u >> (c.ceb_bit % 8u));
}
inline bool HasCellBit(const TableLayout& layout, const std::uint8_t* cells, const ColumnDesc& c) {
  return (cells[layout.end_1b + c.ceb_bit / 8u] & (0x80u >> (c.ceb_bit % 8u))) != 0;
}

// Writes the cells of one row into `cells` (layout.row_size zero bytes). `for_each(f)` calls
// `f(tag, data, size)` for each cell of the row and returns the first error `f` returns; a
// value that does not sit in its cell goes to `store(column, data, size)`, which returns the
// reference the cell holds. The row id cell gets `row_id` when the row gives none.
// kInvalidArgument for a cell of no column or of the wrong size.
template <typename ForEach, typename Store>
Status EncodeRowCells(const TableLayout& layout, std::uint32_t row_id, ForEach&& for_each, std::uint8_t* cells,
                      Store&& store) {
  bool has_row_id = false;
  PST_RETURN_IF_ERROR(for_each([&](PropTag tag, const std::uint8_t* data, std::size_t size) -> Status {
    const ColumnDesc* c = layout.Find(tag);
    if (!c) return Status(Code::kInvalidArgument, "row " + HexNumber(row_id) + " has no column " + HexNumber(tag));
    const std::uint16_t type = PropTypeOf(tag);
    const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
    if (fixed != 0 && size != fixed) {
      return Status(Code::kInvalidArgument, "cell " + HexNumber(tag) + " has " + std::to_string(size) +
                                                " bytes, its type takes " + std::to_string(fixed));
    }
    if (InCell(type)) {
      std::copy(data, data + size, cells + c->offset);
    } else {
      PST_ASSIGN_OR_RETURN(const std::uint32_t hnid, store(*c, data, size));
      for (std::size_t b = 0; b < 4; ++b) cells[c->offset + b] = static_cast<std::uint8_t>(hnid >> (8 * b));
    }
    SetCellBit(layout, cells, *c);
    if (tag == kTagLtpRowId) has_row_id = true;
    return Status::Ok();
  }));
  if (!has_row_id) {
    for (std::size_t b = 0; b < 4; ++b) cells[b] = static_cast<std::uint8_t>(row_id >> (8 * b));
    SetCellBit(layout, cells, *layout.Find(kTagLtpRowId));
  }
  return Status::Ok();
}

}  // namespace pst
