// Reading and writing whole heap-based nodes (property contexts and table contexts) through a
// node writer: a node is read into plain values, changed, encoded again and put back. The
// subnodes a heap node owns for its values and row matrix (type NidType::kLtp) are replaced
// with it; its other subnodes (attachments, recipient and attachment tables) are kept.
#pragma once

#include <vector>

#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/table_context.h"
#include "pst/ltp/table_context_writer.h"
#include "pst/ndb/node_writer.h"

namespace pst {

// The node at (nid, path); kNotFound when the node or a subnode on the path does not exist.
Result<std::shared_ptr<Node>> OpenNodeAt(NodeDatabase& db, Nid nid, SubnodePath path);

// Every property of the property context at (nid, path), values as stored.
Result<std::vector<PropertyInput>> ReadStoredProperties(NodeDatabase& db, Nid nid, SubnodePath path);
// The same for the properties of the tags in `only` (those the context holds).
Result<std::vector<PropertyInput>> ReadStoredProperties(NodeDatabase& db, Nid nid, SubnodePath path,
                                                        const std::vector<PropTag>& only);
// Every property but the binary values kept in subnodes of at least `binary_limit` bytes,
// whose tags are added to *left instead (their bytes stay in the file).
Result<std::vector<PropertyInput>> ReadStoredPropertiesLeaving(NodeDatabase& db, Nid nid, SubnodePath path,
                                                               std::size_t binary_limit, std::vector<PropTag>* left);

// The column tags and every row (values as stored) of the table at (nid, path).
struct StoredTable {
  std::vector<PropTag> columns;
  std::vector<TableRowInput> rows;
};
Result<StoredTable> ReadStoredTable(NodeDatabase& db, Nid nid, SubnodePath path);

// Whether the node written holds no values or row matrix yet (made in this change, or empty):
// then its earlier content is not looked up.
enum class NodeAge { kMayExist, kNew };

// Encodes `props` (as stored) and puts them at (nid, path).
Status WritePropertyContext(NodeWriter& db, Nid nid, SubnodePath path, const std::vector<PropertyInput>& props,
                            Nid parent = 0, NodeAge age = NodeAge::kMayExist);

// Encodes a table of `columns` and `rows` (as stored) and puts it at (nid, path).
Status WriteTable(NodeWriter& db, Nid nid, SubnodePath path, const std::vector<PropTag>& columns,
                  const std::vector<TableRowInput>& rows, Nid parent = 0, NodeAge age = NodeAge::kMayExist);

// Sets `set` (replacing values of the same id) and removes the ids in `remove`.
void MergeProperties(std::vector<PropertyInput>& props, const std::vector<PropertyInput>& set,
                     const std::vector<std::uint16_t>& remove = {});

// The value of property `id` in `props`; null when absent.
const PropertyInput* FindProperty(const std::vector<PropertyInput>& props, std::uint16_t id);

}  // namespace pst
