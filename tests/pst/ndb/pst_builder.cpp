/*
 * Puts together small PST files in memory, byte by byte, so that tests can control what is in
 * them. Blocks are collected first and get their ids as they are added, so children have to be
 * added before the XBLOCK, subnode block or node that names them. Build then lays out the blocks,
 * one node B-tree page, one block B-tree page and the header, and fills in trailers and checksums
 * after the bytes they cover. The store helpers write numbers low byte first on any host. The two
 * checksum functions can also be run on a finished image whose bytes were changed.
 */
#include "tests/pst/ndb/pst_builder.h"

#include <algorithm>
#include <stdexcept>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/header.h"
#include "pst/ndb/page_trailer.h"

namespace pst::test {

// Puts the low byte first: 0x1234 becomes 34 12. As in the other store helpers, the index isn't
// checked, so the buffer must already be large enough.
void StoreU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void StoreU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void StoreU64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Ids and file offsets share one width, 8 bytes in Unicode files and 4 in ANSI files, where the
// upper half of v is dropped.
void StoreId(Bytes& b, std::size_t at, std::uint64_t v, const Layout& layout) {
  if (layout.bid_size == 8) {
    StoreU64(b, at, v);
  } else {
    StoreU32(b, at, static_cast<std::uint32_t>(v));
  }
}

PstBuilder::PstBuilder(Format format, Encoding encoding) : _layout(LayoutOf(format)), _encoding(encoding) {}

// Ids go up in steps of 4, which leaves the low bits free for flags; 2 marks an internal block.
// With _next_bid at 0x10, an internal block gets 0x12 and the next data block 0x14. The ids
// therefore rise in the order of adding, which Build relies on for the block B-tree.
std::uint64_t PstBuilder::Add(Bytes data, bool internal) {
  const std::uint64_t bid = _next_bid | (internal ? 2 : 0);
  _next_bid += 4;
  // The id goes into the encoding, so it has to be fixed first. Internal blocks are stored plain.
  if (!internal) EncodeBlockData(_encoding, bid, data.data(), data.size());
  _blocks.push_back({bid, std::move(data)});
  return bid;
}

std::uint64_t PstBuilder::AddDataBlock(const Bytes& data) { return Add(data, false); }
std::uint64_t PstBuilder::AddInternalBlock(const Bytes& data) { return Add(data, true); }

// Lists the child ids after an 8-byte header; three children in a Unicode file make 8 + 3 * 8 = 32
// bytes. Level 1 lists data blocks and level 2 lists XBLOCKs. The total is stored as given and not
// compared with the children, so the caller has to work it out.
std::uint64_t PstBuilder::AddXBlock(const std::vector<std::uint64_t>& bids, std::uint32_t total,
                                    std::uint8_t level) {
  Bytes b(8 + bids.size() * _layout.bid_size);
  b[0] = 0x01;
  b[1] = level;
  StoreU16(b, 2, static_cast<std::uint16_t>(bids.size()));
  StoreU32(b, 4, total);
  for (std::size_t i = 0; i < bids.size(); ++i) StoreId(b, 8 + i * _layout.bid_size, bids[i], _layout);
  return Add(std::move(b), true);
}

// Writes three ids per entry in the order given, without sorting, so the caller must pass them by
// ascending nid where lookups are to work.
std::uint64_t PstBuilder::AddSubnodeLeaf(const std::vector<SubnodeEntry>& entries) {
  const std::size_t h = _layout.slblock_header_size;
  Bytes b(h + entries.size() * _layout.slentry_size);
  b[0] = 0x02;
  b[1] = 0;
  StoreU16(b, 2, static_cast<std::uint16_t>(entries.size()));
  const std::size_t id = _layout.bid_size;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = h + i * _layout.slentry_size;
    StoreId(b, at, entries[i].nid, _layout);
    StoreId(b, at + id, entries[i].data_bid, _layout);
    StoreId(b, at + 2 * id, entries[i].subnode_bid, _layout);
  }
  return Add(std::move(b), true);
}

std::uint64_t PstBuilder::AddSubnodeIndex(const std::vector<std::pair<Nid, std::uint64_t>>& children) {
  const std::size_t h = _layout.slblock_header_size;
  Bytes b(h + children.size() * _layout.sientry_size);
  b[0] = 0x02;
  // Level 1 sets an index block apart from a leaf, which has 0 here. Its entries are a nid and the
  // id of a child block.
  b[1] = 1;
  StoreU16(b, 2, static_cast<std::uint16_t>(children.size()));
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::size_t at = h + i * _layout.sientry_size;
    StoreId(b, at, children[i].first, _layout);
    StoreId(b, at + _layout.bid_size, children[i].second, _layout);
  }
  return Add(std::move(b), true);
}

void FixPageCrc(Bytes& file, std::uint64_t ib, const Layout& layout) {
  const std::size_t data = kPageSize - layout.page_trailer_size;
  const std::uint32_t crc = Crc32(file.data() + ib, data);
  // The checksum sits 4 bytes into a Unicode page trailer but 8 bytes into an ANSI one, where the
  // 4-byte page id comes first.
  const std::size_t at = static_cast<std::size_t>(ib) + data + 4 + (layout.format == Format::kUnicode ? 0 : 4);
  StoreU32(file, at, crc);
}

// The first checksum covers 471 bytes from offset 8. Unicode files have a second one over 516
// bytes, which ends at 524, right where it is stored, so neither checksum covers itself or the
// other.
void FixHeaderCrcs(Bytes& file, Format format) {
  StoreU32(file, 4, Crc32(file.data() + 8, 471));
  if (format == Format::kUnicode) StoreU32(file, 524, Crc32(file.data() + 8, 516));
}

namespace {

// Fills in the trailer of a page whose entries are already in place: the checksum is taken last
// and covers them. The signature ties the page to its offset and id, so a page can't be moved
// without a new one.
void WritePage(Bytes& file, std::uint64_t ib, std::uint64_t bid, PageType type, const Layout& layout) {
  const std::size_t t = static_cast<std::size_t>(ib) + kPageSize - layout.page_trailer_size;
  file[t] = static_cast<std::uint8_t>(type);
  file[t + 1] = static_cast<std::uint8_t>(type);
  StoreU16(file, t + 2, ComputeSignature(ib, bid));
  if (layout.format == Format::kUnicode) {
    StoreU64(file, t + 8, bid);
  } else {
    StoreU32(file, t + 4, static_cast<std::uint32_t>(bid));
  }
  FixPageCrc(file, ib, layout);
}

}  // namespace

// Both B-trees are a single leaf page, so their capacity limits the file: more nodes or blocks
// than fit throw std::length_error before anything is laid out. The call also records the offsets
// of the two pages, which tests can use to find them in the result.
Bytes PstBuilder::Build() const {
  const Layout& L = _layout;
  const std::size_t nbt_cap = L.btree_entries_size / L.nbt_entry_size;
  const std::size_t bbt_cap = L.btree_entries_size / L.bbt_entry_size;
  if (_nodes.size() > nbt_cap || _blocks.size() > bbt_cap) throw std::length_error("too many nodes or blocks");

  // Blocks from offset 1024, each on a 64-byte boundary.
  std::vector<std::uint64_t> offsets;
  std::uint64_t pos = 1024;
  for (const Block& b : _blocks) {
    offsets.push_back(pos);
    pos += BlockExtent(b.data.size(), L);
  }
  // Rounds up to the next page boundary: with 512-byte pages, 1088 becomes 1536, and 1536 stays as
  // it is.
  pos = (pos + kPageSize - 1) / kPageSize * kPageSize;
  nbt_page_offset = pos;
  bbt_page_offset = pos + kPageSize;
  const std::uint64_t eof = pos + 2 * kPageSize;
  Bytes file(static_cast<std::size_t>(eof), 0);

  for (std::size_t i = 0; i < _blocks.size(); ++i) {
    const Block& b = _blocks[i];
    const std::size_t at = static_cast<std::size_t>(offsets[i]);
    std::copy(b.data.begin(), b.data.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    // The trailer ends the padded extent and doesn't follow the data directly. 100 bytes in a
    // Unicode file take 128, with the trailer at 112 and zeros between.
    const std::size_t t = at + BlockExtent(b.data.size(), L) - L.block_trailer_size;
    StoreU16(file, t, static_cast<std::uint16_t>(b.data.size()));
    StoreU16(file, t + 2, ComputeSignature(offsets[i], b.bid));
    // Taken over the data as stored, after encoding, and without the padding.
    const std::uint32_t crc = Crc32(b.data.data(), b.data.size());
    if (L.format == Format::kUnicode) {
      StoreU32(file, t + 4, crc);
      StoreU64(file, t + 8, b.bid);
    } else {
      StoreU32(file, t + 4, static_cast<std::uint32_t>(b.bid));
      StoreU32(file, t + 8, crc);
    }
  }

  const std::size_t id = L.bid_size;
  std::vector<NodeEntry> nodes = _nodes;
  // Nodes may be added in any order, but a B-tree page must be sorted by key. The blocks need no
  // sort because Add hands out rising ids.
  std::sort(nodes.begin(), nodes.end(), [](const NodeEntry& a, const NodeEntry& b) { return a.nid < b.nid; });
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(nbt_page_offset) + i * L.nbt_entry_size;
    StoreId(file, at, nodes[i].nid, L);
    StoreId(file, at + id, nodes[i].data_bid, L);
    StoreId(file, at + 2 * id, nodes[i].subnode_bid, L);
    StoreU32(file, at + 3 * id, nodes[i].parent_nid);
  }
  for (std::size_t i = 0; i < _blocks.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(bbt_page_offset) + i * L.bbt_entry_size;
    StoreId(file, at, _blocks[i].bid, L);
    StoreId(file, at + id, offsets[i], L);
    StoreU16(file, at + 2 * id, static_cast<std::uint16_t>(_blocks[i].data.size()));
    // The reference count is 1 for every block, however many nodes or trees name it.
    StoreU16(file, at + 2 * id + 2, 1);
  }
  const std::uint64_t nbt_bid = 0x10000, bbt_bid = 0x10004;
  // Writes the four bytes behind the entry area: the entries in use, how many fit, the size of
  // one, and level 0 for a leaf. It has to run before WritePage, whose checksum covers these
  // bytes.
  auto meta = [&](std::uint64_t ib, std::size_t count, std::size_t entry) {
    const std::size_t at = static_cast<std::size_t>(ib) + L.btree_entries_size;
    file[at] = static_cast<std::uint8_t>(count);
    file[at + 1] = static_cast<std::uint8_t>(L.btree_entries_size / entry);
    file[at + 2] = static_cast<std::uint8_t>(entry);
    file[at + 3] = 0;
  };
  meta(nbt_page_offset, nodes.size(), L.nbt_entry_size);
  meta(bbt_page_offset, _blocks.size(), L.bbt_entry_size);
  WritePage(file, nbt_page_offset, nbt_bid, PageType::kNodeBTree, L);
  WritePage(file, bbt_page_offset, bbt_bid, PageType::kBlockBTree, L);

  // Header.
  StoreU32(file, 0, kHeaderMagic);
  StoreU16(file, 8, kHeaderMagicClient);
  const bool unicode = L.format == Format::kUnicode;
  StoreU16(file, 10, unicode ? kVersionUnicode : kVersionAnsiMax);
  StoreU16(file, 12, 19);
  file[14] = 1;
  file[15] = 1;
  const std::size_t root = unicode ? 180 : 164;
  // The root holds the file size after its first 4 bytes, and then fields of id width. Fields 4 to
  // 7 are the id and offset of each B-tree page; in a Unicode file field 4 is at 180 + 4 + 4 * 8 =
  // 216.
  StoreId(file, root + 4, eof, L);
  StoreId(file, root + 4 + 4 * id, nbt_bid, L);
  StoreId(file, root + 4 + 5 * id, nbt_page_offset, L);
  StoreId(file, root + 4 + 6 * id, bbt_bid, L);
  StoreId(file, root + 4 + 7 * id, bbt_page_offset, L);
  file[unicode ? 512 : 460] = kHeaderSentinel;
  file[unicode ? 513 : 461] = static_cast<std::uint8_t>(_encoding);
  StoreId(file, unicode ? 516 : 24, _next_bid, L);
  // Has to stay last: the fields written above lie in the range the checksums cover.
  FixHeaderCrcs(file, L.format);
  return file;
}

}  // namespace pst::test
