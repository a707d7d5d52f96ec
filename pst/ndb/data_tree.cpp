/*
 * Turns the root bid of a node's data into one flat stream that can be read by block index or by
 * byte offset. Open builds a list of segments with running offsets and block numbers; a read
 * searches that list, LoadSegment expands the segment it finds into leaves, and ReadLeaf fetches
 * the bytes. The leaves of one segment are kept at a time, so reads in stream order reuse them
 * while jumps between segments decode XBLOCKs again. Sizes are checked in two stages: Open
 * compares an XXBLOCK's total with its XBLOCKs' totals, and LoadSegment compares an XBLOCK's total
 * with its blocks' sizes.
 */
#include "pst/ndb/data_tree.h"

#include <algorithm>
#include <unordered_set>

#include "pst/ndb/hex.h"

namespace pst {
namespace {

constexpr std::size_t kXBlockHeaderSize = 8;  // btype, cLevel, cEnt (2), lcbTotal (4)

}  // namespace

// The bids come back in stored order, with no check of what kind of block each one names; Open and
// LoadSegment do that. `bid` serves only the error texts.
Result<XBlock> XBlock::DecodeFrom(const Bytes& block, const Layout& layout, std::uint64_t bid) {
  const std::string at = "data tree block bid " + Hex(bid) + ": ";
  if (block.size() < kXBlockHeaderSize) {
    return Corrupt(at + "only " + std::to_string(block.size()) + " bytes, too short for an XBLOCK");
  }
  if (block[0] != kBlockTypeData) return Corrupt(at + "btype is " + Hex(block[0]) + ", expected 0x1");
  XBlock x;
  x.level = block[1];
  if (x.level != 1 && x.level != 2) {
    return Corrupt(at + "cLevel is " + std::to_string(x.level) + ", expected 1 or 2");
  }
  const std::size_t count = LoadU16(block.data() + 2);
  x.total_size = LoadU32(block.data() + 4);
  if (count == 0) return Corrupt(at + "cEnt is 0");
  // Must come before the loop below, which loads `count` bids with no check of its own. With
  // 8-byte bids, 3 entries need 8 + 3 * 8 = 32 bytes; bytes after them are ignored.
  if (kXBlockHeaderSize + count * layout.bid_size > block.size()) {
    return Corrupt(at + "cEnt " + std::to_string(count) + " bids do not fit the block (" +
                   std::to_string(block.size()) + " bytes)");
  }
  // This bound holds for level 1 only, where each entry is a data block. The entries of an XXBLOCK
  // are XBLOCKs, so Open checks its total against their sum instead.
  if (x.level == 1 && x.total_size > count * layout.max_block_data()) {
    return Corrupt(at + "lcbTotal " + std::to_string(x.total_size) + " is more than " + std::to_string(count) +
                   " blocks can hold");
  }
  x.bids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    x.bids.push_back(layout.LoadId(block.data() + kXBlockHeaderSize + i * layout.bid_size));
  }
  return x;
}

Result<DataTree> DataTree::Open(BlockReader& reader, std::uint64_t bid, const std::string& owner) {
  DataTree tree(reader, owner);
  if (bid == 0) return tree;
  const std::string at = owner + ": ";
  // The root is itself the data block. Its size comes from the block's entry, so its bytes are not
  // read until a caller asks for them.
  if (!IsInternalBid(bid)) {
    auto entry = reader.Find(bid);
    if (!entry.ok()) return Status(entry.status().code(), at + entry.status().message());
    tree._segments.push_back({bid, 0, entry->cb, 0, 1, false});
    tree._size = entry->cb;
    tree._block_count = 1;
    return tree;
  }
  auto root_block = reader.Read(bid);
  if (!root_block.ok()) return Status(root_block.status().code(), at + root_block.status().message());
  auto root = XBlock::DecodeFrom(**root_block, reader.layout(), bid);
  if (!root.ok()) return Status(root.status().code(), at + root.status().message());
  // The bids decoded here are dropped; LoadSegment reads the XBLOCK again when a read needs them.
  if (root->level == 1) {
    tree._segments.push_back({bid, 0, root->total_size, 0, root->bids.size(), true});
    tree._size = root->total_size;
    tree._block_count = root->bids.size();
    return tree;
  }
  std::uint64_t offset = 0;
  std::size_t blocks = 0;
  // An XBLOCK listed twice would let a small file claim a stream far larger than itself.
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t child_bid : root->bids) {
    if (!seen.insert(BidKey(child_bid)).second) {
      return Corrupt(at + "XXBLOCK bid " + Hex(bid) + " lists XBLOCK bid " + Hex(child_bid) + " twice");
    }
    if (!IsInternalBid(child_bid)) {
      return Corrupt(at + "XXBLOCK bid " + Hex(bid) + " lists bid " + Hex(child_bid) + ", which is not an XBLOCK");
    }
    auto child_block = reader.Read(child_bid);
    if (!child_block.ok()) return Status(child_block.status().code(), at + child_block.status().message());
    auto child = XBlock::DecodeFrom(**child_block, reader.layout(), child_bid);
    if (!child.ok()) return Status(child.status().code(), at + child.status().message());
    // Requiring level 1 here ends the tree at two levels, so an XXBLOCK that lists itself or
    // another XXBLOCK is refused rather than followed.
    if (child->level != 1) {
      return Corrupt(at + "XXBLOCK bid " + Hex(bid) + " lists bid " + Hex(child_bid) + " of cLevel " +
                     std::to_string(child->level) + ", expected 1");
    }
    // The running sums place each XBLOCK in the stream: XBLOCKs of 80000 bytes in 10 blocks and
    // 30000 bytes in 4 give segments at offset 0, block 0 and at offset 80000, block 10, for
    // 110000 bytes and 14 blocks in all.
    tree._segments.push_back({child_bid, offset, child->total_size, blocks, child->bids.size(), true});
    offset += child->total_size;
    blocks += child->bids.size();
  }
  if (offset != root->total_size) {
    return Corrupt(at + "XXBLOCK bid " + Hex(bid) + " says lcbTotal " + std::to_string(root->total_size) +
                   ", its XBLOCKs hold " + std::to_string(offset));
  }
  tree._size = offset;
  tree._block_count = blocks;
  return tree;
}

// REQUIRES: index < _segments.size(). The leaves are built in a local vector, so a failure leaves
// the segment loaded before intact and usable.
Status DataTree::LoadSegment(std::size_t index) {
  if (_loaded == index) return Status::Ok();
  const Segment& s = _segments[index];
  std::vector<Leaf> leaves;
  const std::string at = _owner + ": ";
  if (!s.is_xblock) {
    leaves.push_back({s.bid, s.offset, s.size});
  } else {
    auto block = _reader->Read(s.bid);
    if (!block.ok()) return Status(block.status().code(), at + block.status().message());
    auto x = XBlock::DecodeFrom(**block, _reader->layout(), s.bid);
    if (!x.ok()) return Status(x.status().code(), at + x.status().message());
    // Later segments' offsets and block numbers rest on the values seen by Open, and
    // ReadSharedBlock indexes _leaves by them; a shorter list would put that index out of range.
    if (x->level != 1 || x->bids.size() != s.block_count || x->total_size != s.size) {
      return Corrupt(at + "XBLOCK bid " + Hex(s.bid) + " changed between reads");
    }
    std::uint64_t offset = s.offset;
    leaves.reserve(x->bids.size());
    for (const std::uint64_t leaf_bid : x->bids) {
      if (IsInternalBid(leaf_bid)) {
        return Corrupt(at + "XBLOCK bid " + Hex(s.bid) + " lists bid " + Hex(leaf_bid) +
                       ", an internal block, as data");
      }
      auto entry = _reader->Find(leaf_bid);
      if (!entry.ok()) return Status(entry.status().code(), at + entry.status().message());
      leaves.push_back({leaf_bid, offset, entry->cb});
      offset += entry->cb;
    }
    // Once this holds, the leaves cover the segment's byte range without a gap, which Read relies
    // on to find a leaf for its position.
    if (offset - s.offset != s.size) {
      return Corrupt(at + "XBLOCK bid " + Hex(s.bid) + " says lcbTotal " + std::to_string(s.size) +
                     ", its blocks hold " + std::to_string(offset - s.offset));
    }
  }
  _leaves = std::move(leaves);
  _loaded = index;
  return Status::Ok();
}

Result<std::shared_ptr<const Bytes>> DataTree::ReadLeaf(const Leaf& leaf) {
  auto block = _reader->Read(leaf.bid);
  if (!block.ok()) return Status(block.status().code(), _owner + ": " + block.status().message());
  // Read computes its copy range from leaf.size, so a shorter block would make it copy past the
  // end of the bytes.
  if ((*block)->size() != leaf.size) return Corrupt(_owner + ": block bid " + Hex(leaf.bid) + " changed size");
  return block;
}

Result<Bytes> DataTree::ReadBlock(std::size_t index) {
  PST_ASSIGN_OR_RETURN(auto block, ReadSharedBlock(index));
  return *block;
}

Result<std::shared_ptr<const Bytes>> DataTree::ReadSharedBlock(std::size_t index) {
  if (index >= _block_count) {
    return Status(Code::kInvalidArgument, _owner + ": block " + std::to_string(index) + " of " +
                                              std::to_string(_block_count) + " asked for");
  }
  // Finds the last segment that starts at or before `index`. Block 0 starts the first segment and
  // index < _block_count, so the step back by one stays in the list. With segments starting at
  // blocks 0 and 10, index 12 gives segment 1, leaf 2.
  const auto it = std::upper_bound(_segments.begin(), _segments.end(), index,
                                   [](std::size_t i, const Segment& s) { return i < s.first_block; });
  const std::size_t seg = static_cast<std::size_t>(it - _segments.begin()) - 1;
  PST_RETURN_IF_ERROR(LoadSegment(seg));
  return ReadLeaf(_leaves[index - _segments[seg].first_block]);
}

Result<Bytes> DataTree::Read(std::uint64_t offset, std::size_t length) {
  Bytes out;
  if (offset >= _size) return out;
  // Limiting the length to what is left, before adding, keeps offset + length from overflowing:
  // size 100, offset 90 and length 50 end at 100.
  const std::uint64_t end = offset + std::min<std::uint64_t>(length, _size - offset);
  // The sizes below the first XBLOCK are checked only as the read reaches them, so the
  // buffer grows with what was read rather than with what the tree claims.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, std::uint64_t{1} << 20)));
  std::uint64_t pos = offset;
  while (pos < end) {
    // When an empty segment shares its offset with the next one, this search takes the later, so
    // empty ones are passed over; the leaf search below does the same.
    const auto seg_it = std::upper_bound(_segments.begin(), _segments.end(), pos,
                                         [](std::uint64_t p, const Segment& s) { return p < s.offset; });
    const std::size_t seg = static_cast<std::size_t>(seg_it - _segments.begin()) - 1;
    PST_RETURN_IF_ERROR(LoadSegment(seg));
    const auto leaf_it = std::upper_bound(_leaves.begin(), _leaves.end(), pos,
                                          [](std::uint64_t p, const Leaf& l) { return p < l.offset; });
    const Leaf& leaf = *(leaf_it - 1);
    if (pos >= leaf.offset + leaf.size) {
      // Only an empty segment or block can leave a gap; the sizes were checked to add up.
      return Corrupt(_owner + ": no data block holds stream offset " + std::to_string(pos));
    }
    PST_ASSIGN_OR_RETURN(const auto block, ReadLeaf(leaf));
    const Bytes& data = *block;
    const std::size_t from = static_cast<std::size_t>(pos - leaf.offset);
    // At least 1, since pos lies inside the leaf and before `end`, so the loop advances. For a
    // leaf at 8000 of 8000 bytes, pos 10000 and end 12000 give from 2000 and take 2000.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(leaf.size - from, end - pos));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + take));
    pos += take;
  }
  return out;
}

}  // namespace pst
