/*
 * Checks a node database file from its header down to its nodes and gathers the results as
 * problems and notes in a report. Checker::Run walks both B-trees, then checks blocks, reference
 * counts and allocation maps. The order matters, because the steps share members: the walks
 * collect the entries, the block check keeps the internal blocks whose references are counted
 * next, and the extents recorded on the way are compared with the maps. A damaged page or block is
 * recorded and the check goes on, so one run can report many.
 */
#include "pst/ndb/check.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/btree_page.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/data_tree.h"
#include "pst/ndb/header.h"
#include "pst/ndb/hex.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/space_map.h"
#include "pst/ndb/walk.h"

namespace pst {
namespace {

constexpr std::size_t kMaxReported = 50;  // problems of one kind listed before a summary

// The checked file, lent to a reader for the walk.
class BorrowedFile : public RandomAccessFile {
 public:
  explicit BorrowedFile(RandomAccessFile& file) : _file(file) {}
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override { return _file.Read(offset, n); }
  Result<std::uint64_t> Size() override { return _file.Size(); }

 private:
  // NodeDatabase::Open takes ownership of the file object it is given; destroying this wrapper
  // leaves the caller's file in place, which must outlive it.
  RandomAccessFile& _file;
};

// Serves a single Run: the collected entries, counts and extents are never cleared, so a second
// call would report the root pages as reached twice.
class Checker {
 public:
  Checker(RandomAccessFile& file, CheckReport& report) : _file(file), _report(report) {}

  void Run() {
    auto size = _file.Size();
    if (!size.ok()) return Problem(size.status().message());
    _size = *size;
    auto head = _file.Read(0, kHeaderReadSize);
    if (!head.ok()) return Problem(head.status().message());
    auto header = Header::DecodeFrom(head->data(), head->size());
    if (!header.ok()) return Problem(header.status().message());
    _header = *header;
    _layout = &LayoutOf(_header.format);
    // Recorded without stopping, since the page and block checks below are bounded by the real
    // size and not by the header's.
    if (_header.file_eof > _size) {
      Problem("the header puts the end of the file at " + Hex(_header.file_eof) + ", the file has " + Hex(_size) +
              " bytes");
    }
    // The roots start with no upper key bound, and -1 accepts whatever level the root has.
    WalkTree(PageType::kBlockBTree, _header.bbt_root, 0, {}, std::nullopt, -1);
    WalkTree(PageType::kNodeBTree, _header.nbt_root, 0, {}, std::nullopt, -1);
    CheckBlocks();
    CheckReferences();
    CheckMaps();
    // The node walk ends with a single status and so adds at most one problem; it runs only when
    // the finer checks found none. Notes do not hold it back.
    if (_report.problems.empty()) WalkNodes();
  }

 private:
  void Problem(std::string text) { _report.problems.push_back(std::move(text)); }
  void Note(std::string text) { _report.notes.push_back(std::move(text)); }

  // Records an extent for CheckMaps, which compares it with the allocation map and with the other
  // extents; `what` names it in messages.
  void Used(std::uint64_t ib, std::uint64_t size, const std::string& what) {
    _used.push_back({ib, size, what});
  }

  // Checks one page and, below it, its subtree; `low` and `high` bound its keys.
  void WalkTree(PageType type, const Bref& where, int depth, std::uint64_t low, std::optional<std::uint64_t> high,
                int expected_level) {
    const char* name = type == PageType::kNodeBTree ? "node B-tree" : "block B-tree";
    const std::string at = std::string(name) + " page at offset " + Hex(where.ib);
    if (depth > kMaxBTreeLevel) return Problem(at + ": the tree is deeper than " + std::to_string(kMaxBTreeLevel));
    // The set serves both trees, so a page that belongs to both is reported as well as a cycle.
    // Inserting before the read ends a cycle at its first repeat.
    if (!_pages.insert(where.ib).second) return Problem(at + ": reached twice");
    if (where.ib % kPageSize != 0 || where.ib + kPageSize > _size) {
      return Problem(at + ": not a page boundary inside the file");
    }
    auto bytes = _file.Read(where.ib, kPageSize);
    if (!bytes.ok()) return Problem(at + ": " + bytes.status().message());
    auto page = BTreePage::DecodeFrom(bytes->data(), bytes->size(), *_layout, type, where);
    if (!page.ok()) return Problem(page.status().message());
    Used(where.ib, kPageSize, at);
    // A wrong level is reported but the subtree is still walked, with its children measured
    // against this page's own level.
    if (expected_level >= 0 && page->level() != expected_level) {
      Problem(at + ": cLevel " + std::to_string(page->level()) + ", expected " + std::to_string(expected_level));
    }
    for (std::size_t i = 0; i < page->size(); ++i) {
      const std::uint64_t key = page->key(i);
      // The lower bound is inclusive and the upper one exclusive; no upper bound means the page
      // lies on the right edge of the tree.
      if (key < low || (high && key >= *high)) {
        Problem(at + ": key " + Hex(key) + " lies outside the range of its parent entry");
      }
    }
    if (page->level() > 0) {
      for (std::size_t i = 0; i < page->size(); ++i) {
        // The last child inherits this page's upper bound: a page bounded by 10 and 50 with keys
        // 10 and 30 gives its children the ranges 10 to 29 and 30 to 49.
        std::optional<std::uint64_t> next = i + 1 < page->size() ? std::optional(page->key(i + 1)) : high;
        WalkTree(type, page->child(i).bref, depth + 1, page->key(i), next, page->level() - 1);
      }
      return;
    }
    for (std::size_t i = 0; i < page->size(); ++i) {
      if (type == PageType::kBlockBTree) {
        const BlockEntry& b = page->block(i);
        // On a duplicate, emplace keeps the first entry, and the later checks use that one.
        if (!_blocks.emplace(BidKey(b.bref.bid), b).second) Problem("block bid " + Hex(b.bref.bid) + " listed twice");
      } else {
        const NodeEntry& n = page->node(i);
        if (!_nodes.emplace(n.nid, n).second) Problem("node " + Hex(n.nid) + " listed twice");
      }
    }
  }

  void CheckBlocks() {
    // Counts every damaged block, though only the first kMaxReported are listed: 53 bad blocks
    // give 50 messages and a line for 3 more.
    std::size_t bad = 0;
    for (const auto& [key, entry] : _blocks) {
      const std::string at = "block bid " + Hex(entry.bref.bid) + " at offset " + Hex(entry.bref.ib);
      if (entry.cb > _layout->max_block_data() || entry.bref.ib % kBlockAlignment != 0 ||
          entry.bref.ib < kFirstAMapOffset) {
        if (++bad <= kMaxReported) Problem(at + ": bad size or offset");
        continue;
      }
      const std::size_t extent = BlockExtent(entry.cb, *_layout);
      if (entry.bref.ib + extent > _size) {
        if (++bad <= kMaxReported) Problem(at + ": lies past the end of the file");
        continue;
      }
      auto raw = _file.Read(entry.bref.ib, extent);
      if (!raw.ok() || raw->size() != extent) {
        if (++bad <= kMaxReported) Problem(at + ": cannot be read");
        continue;
      }
      // Recorded before the trailer is checked, because a block with a bad trailer or CRC still
      // takes up its space in the file.
      Used(entry.bref.ib, extent, at);
      // The trailer ends the extent, with any padding before it: 100 data bytes and a 16-byte
      // trailer take 128 bytes, so the trailer starts at 112, after 12 bytes of padding.
      const BlockTrailer t = BlockTrailer::DecodeFrom(raw->data() + extent - _layout->block_trailer_size, *_layout);
      std::string wrong;
      // Only the first mismatch is named. The CRC covers the cb data bytes as stored, without the
      // padding.
      if (t.cb != entry.cb) wrong = "the trailer's cb " + std::to_string(t.cb) + " differs from the block B-tree's";
      else if (BidKey(t.bid) != key) wrong = "the trailer names bid " + Hex(t.bid);
      else if (t.signature != ComputeSignature(entry.bref.ib, entry.bref.bid)) wrong = "wrong signature";
      else if (Crc32(raw->data(), entry.cb) != t.crc) wrong = "CRC mismatch";
      if (!wrong.empty()) {
        if (++bad <= kMaxReported) Problem(at + ": " + wrong);
        continue;
      }
      // Kept without padding and trailer, so CheckReferences can parse the blocks without reading
      // them again. Blocks that failed a check above never get here, so the references they hold
      // are not counted.
      if (IsInternalBid(entry.bref.bid)) _internal.emplace(key, Bytes(raw->begin(), raw->begin() + entry.cb));
    }
    if (bad > kMaxReported) Problem(std::to_string(bad - kMaxReported) + " more damaged blocks");
  }

  // Adds one reference to `bid` on behalf of `from`, which is used only in the message. A bid of 0
  // means there is no block.
  void Count(std::uint64_t bid, const std::string& from) {
    if (bid == 0) return;
    if (!_blocks.count(BidKey(bid))) {
      // The count of missing blocks runs across all callers, so the limit applies to the whole
      // check and not to each node or block.
      if (++_missing <= kMaxReported) Problem(from + " names block bid " + Hex(bid) + ", which is not in the block B-tree");
      return;
    }
    ++_refs[BidKey(bid)];
  }

  void CheckReferences() {
    for (const auto& [nid, n] : _nodes) {
      // A node holds one reference to its data block and one to its subnode block; the references
      // inside internal blocks are added below.
      Count(n.data_bid, "node " + Hex(nid));
      Count(n.subnode_bid, "node " + Hex(nid));
    }
    const std::size_t id = _layout->bid_size;
    for (const auto& [key, block] : _internal) {
      const std::string from = "internal block bid " + Hex(key);
      if (!block.empty() && block[0] == kBlockTypeData) {
        auto x = XBlock::DecodeFrom(block, *_layout, key);
        if (!x.ok()) {
          Problem(x.status().message());
          continue;
        }
        for (const std::uint64_t child : x->bids) Count(child, from);
      } else if (block.size() >= _layout->slblock_header_size && block[0] == kBlockTypeSubnode) {
        // Entries of both kinds hold a bid in their second id field; only leaf entries hold
        // another in the third.
        const bool leaf = block[1] == 0;
        const std::size_t count = LoadU16(block.data() + 2);
        const std::size_t size = leaf ? _layout->slentry_size : _layout->sientry_size;
        // The count comes from the block itself, so it must be checked against the block's size
        // before the loop reads any entry.
        if (_layout->slblock_header_size + count * size > block.size()) {
          Problem(from + ": subnode entries do not fit the block");
          continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* p = block.data() + _layout->slblock_header_size + i * size;
          Count(_layout->LoadId(p + id), from);
          if (leaf) Count(_layout->LoadId(p + 2 * id), from);
        }
      } else {
        Problem(from + ": neither a data tree nor a subnode tree block");
      }
    }
    std::size_t low = 0;
    std::size_t high = 0;
    for (const auto& [key, entry] : _blocks) {
      const auto it = _refs.find(key);
      // A block that nothing names has no entry in _refs and counts as 0 references.
      const std::uint64_t found = it == _refs.end() ? 0 : it->second;
      // A cRef of 1 with 2 references found is a problem, since the block could be freed while
      // still named; a cRef of 3 with 2 found only adds to the note.
      if (entry.refs < found) {
        if (++low <= kMaxReported) {
          Problem("block bid " + Hex(key) + ": cRef " + std::to_string(entry.refs) + " but " + std::to_string(found) +
                  " references");
        }
      } else if (entry.refs > found) {
        ++high;
      }
    }
    if (high > 0) Note(std::to_string(high) + " blocks have a cRef above the references found");
  }

  void CheckMaps() {
    // Nothing can be compared with maps marked invalid; this return also leaves out CheckOverlaps,
    // which is called further down.
    if (_header.amap_valid == 0) {
      Note("the allocation maps are marked invalid; a writer rebuilds them");
      return;
    }
    SpaceMap map(*_layout);
    const Status loaded = map.Load(_file, _header.file_eof);
    if (!loaded.ok()) return Problem("allocation maps: " + loaded.message());
    for (std::size_t i = 0; i < map.sections(); ++i) {
      for (const MapPage& p : MapPagesOf(i)) {
        const std::string what = std::string(MapPageName(p.type)) + " page at " + Hex(p.ib);
        // The map pages take up space too, so they join the tree pages and blocks in the overlap
        // and free-space checks.
        Used(p.ib, kPageSize, what);
        if (p.type != PageType::kAllocationMap) CheckMapPage(p, what);
      }
    }
    // Has to come after the loop above, which adds the last extents.
    CheckOverlaps();
    std::size_t bad = 0;
    // A second map with the same number of sections, marked only with the extents found, so that
    // the free bytes of the two can be compared.
    SpaceMap referenced(*_layout);
    referenced.Reset(map.sections());
    for (const UsedRange& u : _used) {
      if (!map.IsUsed(u.ib, static_cast<std::size_t>(u.size))) {
        if (++bad <= kMaxReported) Problem(u.what + " is marked free in the allocation map");
      }
      referenced.MarkUsed(u.ib, static_cast<std::size_t>(u.size));
    }
    if (bad > kMaxReported) Problem(std::to_string(bad - kMaxReported) + " more used ranges marked free");
    // If the file's map has 4096 bytes free and the rebuilt one 4608, 512 bytes are used without a
    // reference. The test also keeps the unsigned subtraction from wrapping.
    if (map.free_bytes() < referenced.free_bytes()) {
      Note(std::to_string(referenced.free_bytes() - map.free_bytes()) +
           " bytes are marked used but nothing references them");
    }
    if (_header.amap_free != map.free_bytes()) {
      Note("cbAMapFree is " + std::to_string(_header.amap_free) + ", the maps give " +
           std::to_string(map.free_bytes()));
    }
  }

  static const char* MapPageName(PageType type) {
    switch (type) {
      case PageType::kAllocationMap: return "AMap";
      case PageType::kPageMap: return "PMap";
      case PageType::kFreeMap: return "FMap";
      case PageType::kFreePageMap: return "FPMap";
      default: return "map";
    }
  }

  // A PMap, FMap or FPMap page is where its section needs it, with its type and CRC.
  void CheckMapPage(const MapPage& p, const std::string& what) {
    const auto page = _file.Read(p.ib, kPageSize);
    if (!page.ok() || page->size() != kPageSize) return Problem(what + " is past the end of the file");
    const PageTrailer t = PageTrailer::DecodeFrom(page->data(), *_layout);
    // The page type is stored twice in the trailer, and both copies must match.
    if (t.ptype != static_cast<std::uint8_t>(p.type) || t.ptype_repeat != t.ptype) {
      return Problem(what + " has page type " + Hex(t.ptype));
    }
    if (Crc32(page->data(), kPageSize - _layout->page_trailer_size) != t.crc) Problem(what + " has a wrong CRC");
  }

  // No two pages or blocks share space.
  void CheckOverlaps() {
    // Pointers into _used stay valid because nothing is added to it here.
    std::vector<const UsedRange*> sorted;
    for (const UsedRange& u : _used) sorted.push_back(&u);
    std::sort(sorted.begin(), sorted.end(), [](const UsedRange* a, const UsedRange* b) { return a->ib < b->ib; });
    std::size_t bad = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      // Comparing neighbours is enough to detect an overlap: if a range reaches a later one, it
      // also reaches the one right after it, as that starts no later. Ranges that only touch pass,
      // such as 512 bytes at 1024 followed by a range at 1536.
      if (sorted[i - 1]->ib + sorted[i - 1]->size > sorted[i]->ib && ++bad <= kMaxReported) {
        Problem(sorted[i - 1]->what + " and " + sorted[i]->what + " overlap");
      }
    }
  }

  // Reads every node's data and subnodes as a reader does (data and subnode tree shapes).
  void WalkNodes() {
    auto db = NodeDatabase::Open(std::make_unique<BorrowedFile>(_file));
    if (!db.ok()) return Problem(db.status().message());
    auto walked = WalkNodeDatabase(**db);
    if (!walked.ok()) Problem(walked.status().message());
  }

  struct UsedRange {
    std::uint64_t ib;
    std::uint64_t size;
    std::string what;
  };

  RandomAccessFile& _file;
  CheckReport& _report;
  std::uint64_t _size = 0;
  Header _header;
  // Null until Run has decoded the header; the check methods rely on it being set.
  const Layout* _layout = nullptr;
  std::set<std::uint64_t> _pages;
  // Keyed by BidKey of the bid, as are _internal and _refs, so the three can be matched with each
  // other.
  std::map<std::uint64_t, BlockEntry> _blocks;
  std::map<Nid, NodeEntry> _nodes;
  std::map<std::uint64_t, Bytes> _internal;
  std::map<std::uint64_t, std::uint64_t> _refs;
  std::size_t _missing = 0;
  std::vector<UsedRange> _used;
};

}  // namespace

CheckReport CheckNodeDatabase(RandomAccessFile& file) {
  CheckReport report;
  Checker(file, report).Run();
  return report;
}

// A file that cannot be opened gives a report with that one problem, so callers handle it like any
// other result.
CheckReport CheckNodeDatabaseFile(const std::filesystem::path& path) {
  auto file = OpenPosixFileForReading(path);
  if (!file.ok()) {
    CheckReport report;
    report.problems.push_back(file.status().message());
    return report;
  }
  return CheckNodeDatabase(**file);
}

}  // namespace pst
