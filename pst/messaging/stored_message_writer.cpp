// PstWriter::AddStoredMessage: a message copied from another file as stored.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pst/ltp/le.h"
#include "pst/ltp/property_context.h"
#include "pst/messaging/heap_node_io.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/table_templates.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ndb/stored_node.h"

namespace pst {
namespace {

constexpr std::int32_t kMsgFlagRead = 0x01;

// Whether a record's value lives in a subnode of its node (large text, binary, multi-values).
bool InSubnode(const PcRecord& record) {
  const std::uint16_t base = BaseType(record.type);
  const bool variable = IsMultiValued(record.type) || base == prop_type::kString8 || base == prop_type::kUnicode ||
                        base == prop_type::kBinary || base == prop_type::kObject;
  return variable && (record.value_hnid & 0x1F) != 0;
}

// The values of the message's property context a contents table row can take: every value in
// the heap, and those in subnodes only when a contents table column has their tag.
Result<std::vector<PropertyInput>> RowValues(const StoredTree& message) {
  const std::shared_ptr<const StoredTree> tree(std::shared_ptr<const StoredTree>{}, &message);
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::shared_ptr<Node>(OpenStoredNode(tree))));
  const std::vector<PropTag> columns = ColumnsFor(ContentsColumns(), message.format);
  std::vector<PropertyInput> out;
  out.reserve(pc.records().size());
  for (const PcRecord& record : pc.records()) {
    if (InSubnode(record) && std::find(columns.begin(), columns.end(), record.tag()) == columns.end()) continue;
    PST_ASSIGN_OR_RETURN(const PropertyValue value, pc.Load(record));
    PST_ASSIGN_OR_RETURN(Bytes bytes, value.ReadAll());
    out.push_back(PropertyInput{record.tag(), std::move(bytes)});
  }
  return out;
}

}  // namespace

Result<Nid> PstWriter::AddStoredMessage(Nid folder, const StoredTree& message, const std::vector<PropertyInput>* row) {
  std::vector<PropertyInput> read;
  if (row == nullptr) {
    auto values = RowValues(message);
    if (!values.ok()) {
      return Status(values.status().code(), "the copied message's properties: " + values.status().message());
    }
    read = std::move(values).value();
    row = &read;
  }
  return Atomically<Result<Nid>>([&]() -> Result<Nid> {
    PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(folder));
    if (TypeOf(entry.nid) != NidType::kNormalFolder) {
      return Status(Code::kInvalidArgument, "node " + HexNumber(folder) + " is not a folder that can hold messages");
    }
    PST_ASSIGN_OR_RETURN(const Nid nid, _db->NewNid(NidType::kNormalMessage));
    PST_RETURN_IF_ERROR(_db->PutStoredTree(nid, message, folder));
    PST_RETURN_IF_ERROR(UpdateRow(MakeNid(NidType::kContentsTable, folder >> 5), *row, nid));
    const PropertyInput* flags = FindProperty(*row, PropIdOf(tags::PR_MESSAGE_FLAGS));
    const bool read_flag = flags != nullptr && flags->value.size() >= 4 && (le::U32(flags->value.data()) & kMsgFlagRead) != 0;
    PST_RETURN_IF_ERROR(RefreshFolder(folder, 1, read_flag ? 0 : 1, std::nullopt));
    return nid;
  });
}

}  // namespace pst
