/*
 * Moves whole property and table contexts between the database and plain vectors, so that callers
 * can edit them in memory. Reads open the node through OpenNodeAt and copy its values out; writes
 * encode the complete new content first and then pass it to PutHeapNode, which clears the old
 * value subnodes and stores the new blocks. MergeProperties and FindProperty work on the vectors
 * between those two steps and never touch the database.
 */
#include "pst/messaging/heap_node_io.h"

#include <algorithm>

#include "pst/ltp/property_context.h"

namespace pst {
namespace {

// Names a subnode one level below path: {a} extended by b gives {a, b}, and an empty path gives
// {b}.
std::vector<Nid> Extend(SubnodePath path, Nid sub) {
  std::vector<Nid> out(path.begin(), path.end());
  out.push_back(sub);
  return out;
}

// Replaces the content at (nid, path) with an encoded node whose subnode ids were already drawn
// during encoding. Old subnodes go before new ones are put, and the first failing step ends the
// call without undoing the earlier ones.
Status PutHeapNode(NodeWriter& db, Nid nid, SubnodePath path, EncodedNode encoded, Nid parent, NodeAge age) {
  // The values and row matrix of the node's previous content.
  if (age == NodeAge::kMayExist) {
    auto old = OpenNodeAt(db, nid, path);
    if (old.ok()) {
      PST_ASSIGN_OR_RETURN(const std::vector<Nid> subs, (*old)->SubnodeIds());
      for (const Nid sub : subs) {
        if (TypeOf(sub) == NidType::kLtp) PST_RETURN_IF_ERROR(db.Delete(nid, Extend(path, sub)));
      }
    } else if (old.status().code() != Code::kNotFound) {
      // Not found means there is nothing to clear. Other failures to open the node stop here,
      // before anything is deleted or put.
      return old.status();
    }
  }
  // parent is passed for the node itself only; the encoded subnodes are put below it, at path plus
  // their own id.
  PST_RETURN_IF_ERROR(db.PutData(nid, path, std::move(encoded.blocks), parent));
  for (EncodedSubnode& sub : encoded.subnodes) {
    PST_RETURN_IF_ERROR(db.PutData(nid, Extend(path, sub.nid), std::move(sub.blocks)));
  }
  return Status::Ok();
}

// Gives the encoders a fresh id per call. The kLtp type matters: PutHeapNode recognises the
// subnodes to delete on the next rewrite by it. The function holds a reference to db and must not
// outlive it.
SubnodeIdSource IdsOf(NodeWriter& db) {
  return [&db]() { return db.NewNid(NidType::kLtp); };
}

}  // namespace

// Walks down one subnode at a time: path {a, b} opens nid, then a inside it, then b inside a. An
// empty path gives the top node.
Result<std::shared_ptr<Node>> OpenNodeAt(NodeDatabase& db, Nid nid, SubnodePath path) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, db.OpenNode(nid));
  for (const Nid sub : path) {
    PST_ASSIGN_OR_RETURN(node, node->OpenSubnode(sub));
  }
  return std::shared_ptr<Node>(std::move(node));
}

namespace {

// The properties of the context at (nid, path) whose record `keep` accepts (given the record
// and its value, not yet read when it is in a subnode).
template <typename Keep>
Result<std::vector<PropertyInput>> ReadStoredPropertiesIf(NodeDatabase& db, Nid nid, SubnodePath path, Keep keep) {
  PST_ASSIGN_OR_RETURN(std::shared_ptr<Node> node, OpenNodeAt(db, nid, path));
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::move(node)));
  std::vector<PropertyInput> out;
  // An upper bound, since keep may turn records down.
  out.reserve(pc.records().size());
  for (const PcRecord& record : pc.records()) {
    PST_ASSIGN_OR_RETURN(PropertyValue value, pc.Load(record));
    // keep is asked before the bytes are fetched, so a large value it rejects is not read in full.
    if (!keep(record, value)) continue;
    PST_ASSIGN_OR_RETURN(Bytes bytes, value.TakeAll());
    out.push_back(PropertyInput{record.tag(), std::move(bytes)});
  }
  return out;
}

}  // namespace

Result<std::vector<PropertyInput>> ReadStoredProperties(NodeDatabase& db, Nid nid, SubnodePath path) {
  return ReadStoredPropertiesIf(db, nid, path, [](const PcRecord&, const PropertyValue&) { return true; });
}

Result<std::vector<PropertyInput>> ReadStoredProperties(NodeDatabase& db, Nid nid, SubnodePath path,
                                                        const std::vector<PropTag>& only) {
  // Compares whole tags, so a property with a listed id but another type is not returned. The
  // result follows the order of the records, not that of only.
  return ReadStoredPropertiesIf(db, nid, path, [&only](const PcRecord& record, const PropertyValue&) {
    return std::find(only.begin(), only.end(), record.tag()) != only.end();
  });
}

Result<std::vector<PropertyInput>> ReadStoredPropertiesLeaving(NodeDatabase& db, Nid nid, SubnodePath path,
                                                               std::size_t binary_limit, std::vector<PropTag>* left) {
  return ReadStoredPropertiesIf(db, nid, path, [&](const PcRecord& record, const PropertyValue& value) {
    // A value is left only when all three conditions hold. With a limit of 4096, a binary of 4096
    // bytes in a subnode is left and one of 4095 is read; a binary held in the heap is read
    // whatever its size.
    if (record.type != prop_type::kBinary || !value.in_subnode() || value.size() < binary_limit) return true;
    // Tags are appended and earlier contents of *left stay, so left must not be null.
    left->push_back(record.tag());
    return false;
  });
}

// Produces the two lists that WriteTable takes, so a table can be read, edited and written back.
// Each value carries its own tag, so a row does not depend on column positions.
Result<StoredTable> ReadStoredTable(NodeDatabase& db, Nid nid, SubnodePath path) {
  PST_ASSIGN_OR_RETURN(std::shared_ptr<Node> node, OpenNodeAt(db, nid, path));
  PST_ASSIGN_OR_RETURN(TableContext tc, TableContext::Open(std::move(node)));
  StoredTable out;
  for (const ColumnDesc& c : tc.columns()) out.columns.push_back(c.tag);
  out.rows.reserve(tc.RowCount());
  for (std::size_t r = 0; r < tc.RowCount(); ++r) {
    PST_ASSIGN_OR_RETURN(const TableRow row, tc.ReadRow(r));
    PST_ASSIGN_OR_RETURN(const std::vector<PropertyValue> values, tc.RowValues(row));
    TableRowInput input;
    input.row_id = row.row_id;
    for (const PropertyValue& v : values) {
      PST_ASSIGN_OR_RETURN(Bytes bytes, v.ReadAll());
      input.values.push_back(PropertyInput{v.tag(), std::move(bytes)});
    }
    out.rows.push_back(std::move(input));
  }
  return out;
}

Status WritePropertyContext(NodeWriter& db, Nid nid, SubnodePath path, const std::vector<PropertyInput>& props, Nid parent,
                            NodeAge age) {
  // Encoding comes before PutHeapNode, so properties that cannot be encoded fail while the old
  // content is still in place.
  PST_ASSIGN_OR_RETURN(EncodedNode encoded, EncodePropertyContext(props, db.MaxBlockData(), IdsOf(db)));
  return PutHeapNode(db, nid, path, std::move(encoded), parent, age);
}

Status WriteTable(NodeWriter& db, Nid nid, SubnodePath path, const std::vector<PropTag>& columns,
                  const std::vector<TableRowInput>& rows, Nid parent, NodeAge age) {
  // Both the layout and the encoding can fail, and both run before the stored table is touched.
  PST_ASSIGN_OR_RETURN(const TableLayout layout, MakeTableLayout(columns));
  PST_ASSIGN_OR_RETURN(EncodedNode encoded, EncodeTableContext(layout, rows, db.format() == Format::kUnicode,
                                                               db.MaxBlockData(), IdsOf(db)));
  return PutHeapNode(db, nid, path, std::move(encoded), parent, age);
}

// Matches by property id, not by tag, so a new value also replaces one of another type. Removal
// runs first: an id in both lists ends up set, and of two values for one id in set the last wins.
// Replaced values move to the end: A B C with B set becomes A C B. set must not be the same vector
// as props, which is erased from during the loop.
void MergeProperties(std::vector<PropertyInput>& props, const std::vector<PropertyInput>& set,
                     const std::vector<std::uint16_t>& remove) {
  const auto drop = [&props](std::uint16_t id) {
    props.erase(std::remove_if(props.begin(), props.end(), [id](const PropertyInput& p) { return PropIdOf(p.tag) == id; }),
                props.end());
  };
  for (const std::uint16_t id : remove) drop(id);
  for (const PropertyInput& p : set) {
    drop(PropIdOf(p.tag));
    props.push_back(p);
  }
}

// The pointer points into props and is invalid once that vector changes, for instance through
// MergeProperties.
const PropertyInput* FindProperty(const std::vector<PropertyInput>& props, std::uint16_t id) {
  for (const PropertyInput& p : props) {
    if (PropIdOf(p.tag) == id) return &p;
  }
  return nullptr;
}

}  // namespace pst
