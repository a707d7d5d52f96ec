/*
 * Holds the fixed column lists for tables and adapts them to a file's format. Each list is built
 * on the first call and shared by reference afterwards, and its tags stand in ascending order. A
 * tag carries the property id in its upper 16 bits and the type in its lower 16. The lists use
 * Unicode text types, so pass them through ColumnsFor before comparing them with the tags of an
 * 8-bit file.
 */
#include "pst/messaging/table_templates.h"

#include "pst/messaging/stored_value.h"

namespace pst {

const std::vector<PropTag>& HierarchyColumns() {
  static const std::vector<PropTag> kColumns = {0x0E300102, 0x0E330014, 0x0E340102, 0x0E380003, 0x3001001F, 0x36020003,
                                                0x36030003, 0x360A000B, 0x3613001F, 0x66350003, 0x66360003};
  return kColumns;
}

// AddStoredMessage also uses this list to decide which values kept in subnodes it loads for a row,
// so a column added here may make it read more data.
const std::vector<PropTag>& ContentsColumns() {
  static const std::vector<PropTag> kColumns = {
      0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B, 0x0058000B, 0x0070001F,
      0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E170003, 0x0E300102, 0x0E330014,
      0x0E340102, 0x0E380003, 0x0E3C0102, 0x0E3D0102, 0x10970003, 0x30080040, 0x30130102, 0x65C60003};
  return kColumns;
}

// 0x68051003 is a multi-valued column, holding a list of 32-bit integers.
const std::vector<PropTag>& AssocContentsColumns() {
  static const std::vector<PropTag> kColumns = {0x001A001F, 0x0E070003, 0x0E170003, 0x3001001F, 0x6800001F,
                                                0x6803000B, 0x68051003, 0x682F001F, 0x70030003, 0x70040102,
                                                0x70050102, 0x7006001F, 0x70070003};
  return kColumns;
}

const std::vector<PropTag>& SearchContentsColumns() {
  static const std::vector<PropTag> kColumns = {0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x0042001F, 0x0057000B,
                                                0x0058000B, 0x0E03001F, 0x0E04001F, 0x0E05001F, 0x0E060040, 0x0E070003,
                                                0x0E080003, 0x0E170003, 0x0E2A000B, 0x30080040, 0x67F10003};
  return kColumns;
}

const std::vector<PropTag>& RecipientColumns() {
  static const std::vector<PropTag> kColumns = {0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102, 0x3001001F,
                                                0x3002001F, 0x3003001F, 0x300B0102, 0x39000003, 0x39FF001F, 0x3A40000B};
  return kColumns;
}

const std::vector<PropTag>& AttachmentColumns() {
  static const std::vector<PropTag> kColumns = {0x0E200003, 0x3704001F, 0x37050003, 0x370B0003};
  return kColumns;
}

// Order and count are kept, so a position means the same column in both lists. For an 8-bit file
// 0x0037001F becomes 0x0037001E; for a Unicode file the result is a plain copy.
std::vector<PropTag> ColumnsFor(const std::vector<PropTag>& columns, Format format) {
  std::vector<PropTag> out;
  out.reserve(columns.size());
  for (const PropTag tag : columns) out.push_back(StoredTag(tag, format));
  return out;
}

}  // namespace pst
