// A node of the node database as the upper layers see it: its data stream (the decoded data
// blocks of its data tree, in order) and its subnodes. This interface is the boundary between
// the node database (ndb/) and the lists, tables and properties layer (ltp/): ltp/ reads only
// through it, so ltp/ can be tested on nodes built in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/status.h"

namespace pst {

using Bytes = std::vector<std::uint8_t>;
using Nid = std::uint32_t;  // node identifier: low 5 bits are the node type

// Node types (low 5 bits of a node identifier).
enum class NidType : std::uint8_t {
  kHid = 0x00,
  kInternal = 0x01,
  kNormalFolder = 0x02,
  kSearchFolder = 0x03,
  kNormalMessage = 0x04,
  kAttachment = 0x05,
  kSearchUpdateQueue = 0x06,
  kSearchCriteriaObject = 0x07,
  kAssocMessage = 0x08,
  kContentsTableIndex = 0x0A,
  kReceiveFolderTable = 0x0B,
  kOutgoingQueueTable = 0x0C,
  kHierarchyTable = 0x0D,
  kContentsTable = 0x0E,
  kAssocContentsTable = 0x0F,
  kSearchContentsTable = 0x10,
  kAttachmentTable = 0x11,
  kRecipientTable = 0x12,
  kSearchTableIndex = 0x13,
  kLtp = 0x1F,
};

inline constexpr NidType TypeOf(Nid nid) { return static_cast<NidType>(nid & 0x1F); }
inline constexpr Nid MakeNid(NidType type, std::uint32_t index) {
  return (index << 5) | static_cast<std::uint32_t>(type);
}

class Node {
 public:
  virtual ~Node() = default;

  virtual Nid Id() const = 0;

  // Total size in bytes of the node's data stream (0 for a node without data).
  virtual Result<std::uint64_t> DataSize() = 0;

  // Number of data blocks; a heap-on-node has one heap page per block.
  virtual Result<std::size_t> BlockCount() = 0;

  // The decoded bytes of data block `index` (REQUIRES index < BlockCount()).
  virtual Result<Bytes> ReadBlock(std::size_t index) = 0;
  // The same bytes, shared with the file's cache of decoded blocks where the node's reader
  // keeps one (no copy; they never change); by default a copy of ReadBlock's.
  virtual Result<std::shared_ptr<const Bytes>> ReadSharedBlock(std::size_t index) {
    PST_ASSIGN_OR_RETURN(Bytes block, ReadBlock(index));
    return std::make_shared<const Bytes>(std::move(block));
  }

  // Up to `length` bytes of the data stream from `offset`, reading only the blocks involved.
  // Fewer bytes come back only at the end of the stream.
  virtual Result<Bytes> Read(std::uint64_t offset, std::size_t length) = 0;

  // The whole data stream. Large streams should be read with Read() in pieces instead.
  virtual Result<Bytes> ReadAll() = 0;

  // Identifiers of the node's subnodes, in ascending order.
  virtual Result<std::vector<Nid>> SubnodeIds() = 0;

  // Opens one subnode (a node of the same kind, with its own data and subnodes);
  // kNotFound when it does not exist.
  virtual Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) = 0;
};

}  // namespace pst
