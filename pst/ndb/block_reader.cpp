/*
 * Fetches blocks by bid and checks them before handing them out. Locate finds the index entry and
 * tests its place in the file, and Verify compares the bytes with the block's trailer. ReadStored
 * returns the data still encoded, while Read decodes it and keeps it in the cache.
 * ReadStoredNearby does the work of ReadStored for a batch, with fewer reads when the blocks lie
 * close together.
 */
#include "pst/ndb/block_reader.h"

#include <algorithm>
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

// A missing bid is reported as corruption, not as kNotFound, so callers see a dangling reference
// as damage to the file. Other errors pass through unchanged.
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
  // Decoding comes after ReadStored has verified the block, because the CRC covers the bytes as
  // stored. Internal blocks are not encoded and must be left alone.
  if (!IsInternalBid(bid)) DecodeBlockData(_encoding, bid, raw.data(), raw.size());
  auto shared = std::make_shared<const Bytes>(std::move(raw));
  _cache.Insert(BidKey(bid), shared);
  return shared;
}

namespace {

std::string At(std::uint64_t bid, std::uint64_t ib) { return "block bid " + Hex(bid) + " at offset " + Hex(ib); }

}  // namespace

// Errors name the block only when a check fails: most blocks are fine, and the name costs
// allocations.
Result<BlockEntry> BlockReader::Locate(std::uint64_t bid) {
  PST_ASSIGN_OR_RETURN(const BlockEntry entry, Find(bid));
  const std::uint64_t ib = entry.bref.ib;
  if (entry.cb > _layout.max_block_data()) {
    return Corrupt(At(bid, ib) + ": size " + std::to_string(entry.cb) + " exceeds the largest block (" +
                   std::to_string(_layout.max_block_data()) + ")");
  }
  const std::size_t extent = BlockExtent(entry.cb, _layout);
  if (ib % kBlockAlignment != 0 || ib < kPageSize) {
    return Corrupt(At(bid, ib) + ": the offset is not a block boundary after the header");
  }
  // Testing ib against the file size first keeps the unsigned subtraction from wrapping. In a file
  // of 10,000 bytes, a block of 64 bytes at 9,984 has only 16 left and is refused.
  if (ib > _file_size || _file_size - ib < extent) {
    return Corrupt(At(bid, ib) + ": the block (" + std::to_string(extent) + " bytes) lies past the end of the file (" +
                   Hex(_file_size) + " bytes)");
  }
  return entry;
}

// Expects raw to hold the block's full extent, because the trailer sits in its last bytes, after
// the data and any padding.
Result<std::uint32_t> BlockReader::Verify(std::uint64_t bid, const BlockEntry& entry, const std::uint8_t* raw) const {
  const std::uint64_t ib = entry.bref.ib;
  const std::size_t extent = BlockExtent(entry.cb, _layout);
  const BlockTrailer t = BlockTrailer::DecodeFrom(raw + extent - _layout.block_trailer_size, _layout);
  if (t.cb != entry.cb) {
    return Corrupt(At(bid, ib) + ": the trailer says " + std::to_string(t.cb) + " bytes, the block B-tree " +
                   std::to_string(entry.cb));
  }
  // Bids are compared through BidKey, as in the index lookup, so a difference that the key ignores
  // is no error.
  if (BidKey(t.bid) != BidKey(entry.bref.bid)) {
    return Corrupt(At(bid, ib) + ": the trailer names bid " + Hex(t.bid));
  }
  // The signature depends on the offset as well as the bid, so it can expose a block that was
  // written for another place.
  const std::uint16_t sig = ComputeSignature(ib, entry.bref.bid);
  if (t.signature != sig) {
    return Corrupt(At(bid, ib) + ": signature is " + Hex(t.signature) + ", expected " + Hex(sig));
  }
  const std::uint32_t crc = Crc32(raw, entry.cb);
  // The CRC covers the entry.cb data bytes, without padding or trailer. When kEnforceChecksums is
  // off a mismatch passes, and the caller still gets the stored CRC, not the computed one.
  if (crc != t.crc && kEnforceChecksums) {
    return Corrupt(At(bid, ib) + ": CRC mismatch (stored " + Hex(t.crc) + ", computed " + Hex(crc) + ")");
  }
  return t.crc;
}

Result<StoredBlock> BlockReader::ReadStored(std::uint64_t bid) {
  PST_ASSIGN_OR_RETURN(const BlockEntry entry, Locate(bid));
  const std::size_t extent = BlockExtent(entry.cb, _layout);
  Bytes scratch;
  PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> raw, _file.ReadNearbyView(entry.bref.ib, extent, scratch));
  if (raw.size() != extent) {
    return Corrupt(At(bid, entry.bref.ib) + ": the file ends inside the block");
  }
  PST_ASSIGN_OR_RETURN(const std::uint32_t crc, Verify(bid, entry, raw.data()));
  // The view points either into scratch or into memory held by the file. Only scratch can be given
  // away; otherwise the data is copied. Both ways cut off the padding and trailer.
  if (raw.data() == scratch.data()) {
    scratch.resize(entry.cb);  // read for this block alone: its buffer is kept
    return StoredBlock{bid, crc, std::move(scratch)};
  }
  return StoredBlock{bid, crc, Bytes(raw.begin(), raw.begin() + entry.cb)};
}

// All or nothing: if one block cannot be located, read or verified, the result is empty and
// carries no reason; ReadStored on a single bid gives the error. On success the blocks come back
// in the order of bids, not in file order.
std::vector<StoredBlock> BlockReader::ReadStoredNearby(const std::vector<std::uint64_t>& bids) {
  if (bids.empty()) return {};
  std::vector<BlockEntry> entries;
  entries.reserve(bids.size());
  for (const std::uint64_t bid : bids) {
    auto entry = Locate(bid);
    if (!entry.ok()) return {};
    entries.push_back(*entry);
  }
  // Sorting positions instead of the entries keeps entries, bids and out aligned, so each block
  // finds its way back to its own slot.
  std::vector<std::size_t> order(bids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&entries](std::size_t a, std::size_t b) { return entries[a].bref.ib < entries[b].bref.ib; });
  const auto end_of = [&](std::size_t i) { return entries[i].bref.ib + BlockExtent(entries[i].cb, _layout); };
  std::vector<StoredBlock> out(bids.size());
  for (std::size_t first = 0; first < order.size();) {
    const std::uint64_t lo = entries[order[first]].bref.ib;
    std::uint64_t hi = end_of(order[first]);
    std::size_t last = first + 1;
    for (; last < order.size(); ++last) {
      const std::uint64_t next = entries[order[last]].bref.ib;
      // Taking the larger end keeps hi right when a block ends before an earlier one does, as with
      // repeated bids.
      const std::uint64_t next_end = std::max(hi, end_of(order[last]));
      // Blocks at 1,024 to 1,152 and 1,280 to 1,408 share a read if kNearbyGap is at least 128 and
      // kNearbySpan at least 384. The bytes between them are read too and ignored.
      if (next > hi + kNearbyGap || next_end - lo > kNearbySpan) break;
      hi = next_end;
    }
    const std::size_t span = static_cast<std::size_t>(hi - lo);
    // The bytes are copied once, out of the file's own memory when it holds them.
    Bytes scratch;
    auto raw = _file.ReadNearbyView(lo, span, scratch);
    if (!raw.ok() || raw->size() != span) return {};
    const bool own = raw->data() == scratch.data();
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t i = order[k];
      const std::uint8_t* at = raw->data() + (entries[i].bref.ib - lo);
      auto crc = Verify(bids[i], entries[i], at);
      if (!crc.ok()) return {};
      // With a single block in the run, its data starts at the front of scratch, so shortening the
      // buffer leaves exactly that data. In a longer run the buffer must stay whole for the blocks
      // still to be copied.
      if (last - first == 1 && own) {
        // A block read alone keeps the buffer it was read into.
        scratch.resize(entries[i].cb);
        out[i] = StoredBlock{bids[i], *crc, std::move(scratch)};
      } else {
        out[i] = StoredBlock{bids[i], *crc, Bytes(at, at + entries[i].cb)};
      }
    }
    first = last;
  }
  return out;
}

}  // namespace pst
