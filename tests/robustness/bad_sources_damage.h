// Damaging a copy of a PST file the way disks, copies and other programs do: cut short, bits
// flipped inside B-tree pages and blocks (with the checksum made to match again, so that the
// reader meets the wrong structure itself, or left wrong). Offsets are found through the node
// database readers: the B-tree roots from the header, a node's data block from the block
// B-tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "pst/ndb/bref.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node.h"
#include "pst/ndb/node_database.h"

namespace quarvel::test {

class DamagedPst {
 public:
  // Where one block lies: its bid, its file offset and its data size.
  struct Block {
    std::uint64_t bid = 0;
    std::uint64_t ib = 0;
    std::uint16_t cb = 0;
  };

  // Reads the whole file (a PST file this library can open); throws std::runtime_error when
  // it cannot be read or its header or block B-tree cannot.
  explicit DamagedPst(std::filesystem::path file);

  std::uint64_t NodeBTreeRoot() const;   // file offset of the root page
  std::uint64_t BlockBTreeRoot() const;
  // The first node of `type` in nid order (throws when there is none), and its entry.
  pst::NodeEntry FirstNode(pst::NidType type);
  // The node B-tree entry of `nid`; throws when there is none.
  pst::NodeEntry Node(pst::Nid nid);
  // The data block of node `nid` (a single block, not a data tree); throws when it has none.
  Block DataBlockOf(pst::Nid nid);

  // Flips bit `bit` of the byte at `offset` (nothing else changes).
  void FlipBit(std::uint64_t offset, int bit);
  // Makes the trailer CRC of the page at `page` match its bytes again.
  void FixPageCrc(std::uint64_t page);
  // Changes the block's data as the reader sees it (decoded), then stores it encoded again
  // with a matching CRC.
  void EditBlock(const Block& block, const std::function<void(pst::Bytes& data)>& edit);
  // The file offset of the CRC field of the block's trailer.
  std::uint64_t BlockCrcOffset(const Block& block) const;

  // Writes the changed bytes back over the file.
  void Save() const;

 private:
  std::filesystem::path _file;
  pst::Bytes _bytes;
  const pst::Layout* _layout = nullptr;
  std::uint8_t _encoding = 0;
  pst::Bref _nbt_root;
  pst::Bref _bbt_root;
};

// Cuts `file` to its first `size` bytes.
void TruncateFile(const std::filesystem::path& file, std::uint64_t size);

}  // namespace quarvel::test
