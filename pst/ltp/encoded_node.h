// What an encoder of a heap-based structure produces: the node's data blocks (one heap page
// each) and the subnodes its values or row matrix live in. A node writer stores the blocks with
// PutData and each subnode with PutData (row matrix, blocks as given) or PutStream (a value).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

struct EncodedSubnode {
  Nid nid = 0;
  std::vector<Bytes> blocks;  // each at most the format's largest data block
};

struct EncodedNode {
  std::vector<Bytes> blocks;
  std::vector<EncodedSubnode> subnodes;
};

// Hands out identifiers for new subnodes of one node (type NidType::kLtp); they must not name
// a subnode the node keeps.
using SubnodeIdSource = std::function<Result<Nid>()>;

// Splits a stream into blocks of at most `block_size` bytes (an empty stream gives no block).
std::vector<Bytes> SplitIntoBlocks(const Bytes& stream, std::size_t block_size);

}  // namespace pst
