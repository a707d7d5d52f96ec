// Checking the upper layers of a PST file: every heap, B-tree-on-heap, property context and
// table context well formed with every value readable; folder tables against the objects they
// list (each row names a node whose parent is the folder; content counts match the rows);
// messages with their recipient and attachment tables and embedded messages; the store's entry
// identifiers naming folders of this file. The node database itself is checked by
// pst/ndb/check.h.
#pragma once

#include <string>
#include <vector>

#include "pst/ndb/node_database.h"

namespace pst {

// Every problem found, one line each ("node 0x...: what is wrong"); empty when sound.
std::vector<std::string> CheckStore(NodeDatabase& db);

}  // namespace pst
