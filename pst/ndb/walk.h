// Reads everything the node database holds: every node of the node B-tree, its whole data
// stream block by block, and its subnodes recursively. Every page and block on the way is
// checked (CRC, signature, sizes, tree shape), so a walk that succeeds has read a sound file.
// Used by the fuzzer, by tests and by file checks.
#pragma once

#include <cstdint>

#include "pst/ndb/node_database.h"

namespace pst {

struct WalkStats {
  std::uint64_t nodes = 0;      // node B-tree entries
  std::uint64_t subnodes = 0;   // subnodes at any depth
  std::uint64_t blocks = 0;     // data blocks read
  std::uint64_t bytes = 0;      // data stream bytes read
};

// Stops at the first error, which names the node and the structure involved.
Result<WalkStats> WalkNodeDatabase(NodeDatabase& db);

// Walks one node (its data stream and its subnodes, recursively) into `stats`.
Status WalkNode(Node& node, WalkStats& stats);

}  // namespace pst
