#include "pst/ndb/block_reader.h"

#include <string>
#include <utility>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/hex.h"

namespace pst {

BlockReader::BlockReader(RandomAccessFile& file, const Layout& layout, Encoding encoding, BlockIndex& index,
                         std::uint64_t file_size, std::size_t cache_blocks)
    : _file(file), _layout(layout), _encoding(encoding), _index(index), _file_size(file_size), _cache(cache_blocks) {}

Result<BlockEntry> BlockReader::Find(std::uint64_t bid) { return _index.Find(bid); }

Result<BlockEntry> BTreeBlockIndex::Find(std::uint64_t bid) {
  auto hit = _bbt.Find(BidKey(bid));
  if (!hit.ok()) {
    if (hit.status().code() == Code::kNotFound) {
      return Corrupt("block bid " + Hex(bid) + " is not in the block B-tree");
    }
    return hit.status();
  }
  return hit->page->block(hit->index);
}

Result<std::shared_ptr<const Bytes>> BlockReader::Read(std::uint64_t bid) {
  if (const auto* cached = _cache.Find(BidKey(bid))) return *cached;
  PST_ASSIGN_OR_RETURN(StoredBlock stored, ReadStored(bid));
  Bytes raw = std::move(stored.data);
  if (!IsInternalBid(bid)) DecodeBlockData(_encoding, bid, raw.data(), raw.size());
  auto shared = std::make_shared<const Bytes>(std::move(raw));
  _cache.Insert(BidKey(bid), shared);
  return shared;
}

Result<StoredBlock> BlockReader::ReadStored(std::uint64_t bid) {
  PST_ASSIGN_OR_RETURN(const BlockEntry entry, Find(bid));
  const std::uint64_t ib = entry.bref.ib;
  // Named only when a check fails: most blocks are fine, and the name costs allocations.
  const auto at = [bid, ib] { return "block bid " + Hex(bid) + " at offset " + Hex(ib); };
  if (entry.cb > _layout.max_block_data()) {
    return Corrupt(at() + ": size " + std::to_string(entry.cb) + " exceeds the largest block (" +
                   std::to_string(_layout.max_block_data()) + ")");
  }
  const std::size_t extent = BlockExtent(entry.cb, _layout);
  if (ib % kBlockAlignment != 0 || ib < kPageSize) {
    return Corrupt(at() + ": the offset is not a block boundary after the header");
  }
  if (ib > _file_size || _file_size - ib < extent) {
    return Corrupt(at() + ": the block (" + std::to_string(extent) + " bytes) lies past the end of the file (" +
                   Hex(_file_size) + " bytes)");
  }
  PST_ASSIGN_OR_RETURN(Bytes raw, _file.Read(ib, extent));
  if (raw.size() != extent) {
    return Corrupt(at() + ": the file ends inside the block");
  }
  const BlockTrailer t = BlockTrailer::DecodeFrom(raw.data() + extent - _layout.block_trailer_size, _layout);
  if (t.cb != entry.cb) {
    return Corrupt(at() + ": the trailer says " + std::to_string(t.cb) + " bytes, the block B-tree " +
                   std::to_string(entry.cb));
  }
  if (BidKey(t.bid) != BidKey(entry.bref.bid)) {
    return Corrupt(at() + ": the trailer names bid " + Hex(t.bid));
  }
  const std::uint16_t sig = ComputeSignature(ib, entry.bref.bid);
  if (t.signature != sig) {
    return Corrupt(at() + ": signature is " + Hex(t.signature) + ", expected " + Hex(sig));
  }
  const std::uint32_t crc = Crc32(raw.data(), entry.cb);
  if (crc != t.crc && kEnforceChecksums) {
    return Corrupt(at() + ": CRC mismatch (stored " + Hex(t.crc) + ", computed " + Hex(crc) + ")");
  }
  raw.resize(entry.cb);
  return StoredBlock{bid, t.crc, std::move(raw)};
}

}  // namespace pst
