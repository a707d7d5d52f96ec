/*
 * Holds a whole PST file in memory, finds structures in it through the node database readers,
 * changes bytes there and writes the result back on request. The constructor takes the format's
 * layout, the encoding and both B-tree roots from the header, and the lookups and edits work from
 * these. Lookups parse the bytes as they stand, earlier damage included, so an offset is best
 * found before the structures leading to it are broken. Edits touch only memory until Save.
 */
#include "tests/robustness/bad_sources_damage.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/btree.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/endian.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"

namespace quarvel::test {
namespace {

// Stores the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void StoreU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

DamagedPst::DamagedPst(std::filesystem::path file) : _file(std::move(file)) {
  std::ifstream in(_file, std::ios::binary);
  if (!in) throw std::runtime_error(_file.string() + ": cannot be read");
  _bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto header = pst::Header::DecodeFrom(_bytes.data(), _bytes.size());
  if (!header.ok()) throw std::runtime_error(_file.string() + ": " + header.status().message());
  _layout = &pst::LayoutOf(header->format);
  _encoding = static_cast<std::uint8_t>(header->encoding);
  // Kept from loading: a later change to the header's bytes does not move these roots.
  _nbt_root = header->nbt_root;
  _bbt_root = header->bbt_root;
}

std::uint64_t DamagedPst::NodeBTreeRoot() const { return _nbt_root.ib; }
std::uint64_t DamagedPst::BlockBTreeRoot() const { return _bbt_root.ib; }

pst::NodeEntry DamagedPst::FirstNode(pst::NidType type) {
  // The database is opened anew on each call, so it sees the edits made so far and throws if they
  // keep it from opening.
  auto db = pst::NodeDatabase::Open(std::make_unique<pst::MemoryFile>(_bytes));
  if (!db.ok()) throw std::runtime_error(_file.string() + ": " + db.status().message());
  auto nodes = (*db)->AllNodes();
  if (!nodes.ok()) throw std::runtime_error(_file.string() + ": " + nodes.status().message());
  for (const pst::NodeEntry& node : *nodes) {
    if (pst::TypeOf(node.nid) == type) return node;
  }
  throw std::runtime_error(_file.string() + ": no node of the type");
}

pst::NodeEntry DamagedPst::Node(pst::Nid nid) {
  auto db = pst::NodeDatabase::Open(std::make_unique<pst::MemoryFile>(_bytes));
  if (!db.ok()) throw std::runtime_error(_file.string() + ": " + db.status().message());
  auto node = (*db)->FindNode(nid);
  if (!node.ok()) throw std::runtime_error(_file.string() + ": " + node.status().message());
  return *node;
}

DamagedPst::Block DamagedPst::DataBlockOf(pst::Nid nid) {
  const pst::NodeEntry node = Node(nid);
  // An internal bid leads to a tree of blocks rather than to data, so there is no one block to
  // return.
  if (node.data_bid == 0 || pst::IsInternalBid(node.data_bid)) {
    throw std::runtime_error(_file.string() + ": the node has no single data block");
  }
  pst::MemoryFile file(_bytes);
  pst::BTree bbt(file, *_layout, pst::PageType::kBlockBTree, _bbt_root, _bytes.size());
  auto hit = bbt.Find(pst::BidKey(node.data_bid));
  if (!hit.ok()) throw std::runtime_error(_file.string() + ": " + hit.status().message());
  const pst::BlockEntry& entry = hit->page->block(hit->index);
  return Block{entry.bref.bid, entry.bref.ib, entry.cb};
}

void DamagedPst::FlipBit(std::uint64_t offset, int bit) {
  // XOR, so the same call twice restores the byte; bit 3 uses the mask 0x08. An offset past the
  // end throws std::out_of_range.
  _bytes.at(offset) ^= static_cast<std::uint8_t>(1u << bit);
}

void DamagedPst::FixPageCrc(std::uint64_t page) {
  std::uint8_t* p = &_bytes.at(page);
  const std::size_t covered = pst::kPageSize - _layout->page_trailer_size;
  // The CRC follows ptype, ptypeRepeat and wSig in Unicode files, the bid in 8-bit ones.
  const std::size_t at = covered + (_layout->format == pst::Format::kUnicode ? 4 : 8);
  // The CRC field lies past the covered bytes, so storing it does not change the sum. Call this
  // after the last change to the page.
  StoreU32(p + at, pst::Crc32(p, covered));
}

std::uint64_t DamagedPst::BlockCrcOffset(const Block& block) const {
  // The trailer ends the block's extent, so it is found back from there, not straight after the cb
  // data bytes.
  const std::uint64_t trailer = block.ib + pst::BlockExtent(block.cb, *_layout) - _layout->block_trailer_size;
  return trailer + (_layout->format == pst::Format::kUnicode ? 4 : 8);
}

void DamagedPst::EditBlock(const Block& block, const std::function<void(pst::Bytes& data)>& edit) {
  const auto encoding = static_cast<pst::Encoding>(_encoding);
  std::uint8_t* p = &_bytes.at(block.ib);
  pst::Bytes data(p, p + block.cb);
  pst::DecodeBlockData(encoding, block.bid, data.data(), data.size());
  edit(data);
  // Thrown before anything is stored, so a refused edit leaves the file's bytes as they were.
  if (data.size() != block.cb) throw std::logic_error("EditBlock keeps the block's size");
  pst::EncodeBlockData(encoding, block.bid, data.data(), data.size());
  std::copy(data.begin(), data.end(), p);
  // The CRC covers the bytes as stored, so it is taken after encoding.
  StoreU32(&_bytes.at(BlockCrcOffset(block)), pst::Crc32(p, block.cb));
}

void DamagedPst::Save() const {
  std::ofstream out(_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!out) throw std::runtime_error(_file.string() + ": cannot be written");
}

void TruncateFile(const std::filesystem::path& file, std::uint64_t size) {
  // Changes the file on disk only: a DamagedPst loaded earlier would write its full length back on
  // Save.
  std::filesystem::resize_file(file, size);
}

}  // namespace quarvel::test
