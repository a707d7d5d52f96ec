// Heap-on-node: the small-allocation heap that property contexts and table contexts live in.
// Each data block of a node is one heap page; page 0 starts with the heap header, every page
// ends (at its page-map offset) with the list of item boundaries. Items are named by a heap id
// (hid): 5 type bits (0), an 11-bit 1-based item index and a 16-bit page index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

using Hid = std::uint32_t;

// Heap id parts; a hid with type bits other than 0 is not a hid (it names a subnode).
inline constexpr bool IsHid(std::uint32_t hnid) { return (hnid & 0x1F) == 0; }
inline constexpr std::uint32_t HidIndex(Hid hid) { return (hid >> 5) & 0x7FF; }
inline constexpr std::uint32_t HidPage(Hid hid) { return hid >> 16; }
inline constexpr Hid MakeHid(std::uint32_t page, std::uint32_t index) { return (page << 16) | (index << 5); }

// Client signatures of the heap header (which structure the heap holds).
inline constexpr std::uint8_t kHeapClientTable = 0x7C;  // table context
inline constexpr std::uint8_t kHeapClientBTree = 0xB5;  // B-tree-on-heap (alone)
inline constexpr std::uint8_t kHeapClientProperties = 0xBC;  // property context

// HNHDR: the header at the start of page 0.
struct HeapHeader {
  static constexpr std::size_t kSize = 12;
  static constexpr std::uint8_t kSignature = 0xEC;  // bSig of every heap

  std::uint16_t page_map_offset = 0;
  std::uint8_t signature = 0;
  std::uint8_t client_signature = 0;
  Hid user_root = 0;
  std::uint32_t fill_levels = 0;

  static Result<HeapHeader> DecodeFrom(const Bytes& page, Nid nid);
};

// HNPAGEMAP: the item boundaries at the end of a page. Item i (1-based) spans
// [offsets[i-1], offsets[i]).
struct HeapPageMap {
  std::uint16_t alloc_count = 0;
  std::uint16_t free_count = 0;
  std::vector<std::uint16_t> offsets;  // alloc_count + 1 entries

  // Decodes and checks the map at `offset` of `page` (page number `page_index` of node `nid`):
  // it fits the page, and the boundaries ascend from `first_item` to at most `offset`.
  static Result<HeapPageMap> DecodeFrom(const Bytes& page, std::size_t offset, std::size_t first_item,
                                        Nid nid, std::size_t page_index);
};

// A heap read page by page on demand, keeping a few recent pages. Movable, not copyable.
class Heap {
 public:
  // Reads page 0 and checks the heap header. kCorrupt names the node and the fault.
  static Result<Heap> Open(std::shared_ptr<Node> node);

  Heap(Heap&&) = default;
  Heap& operator=(Heap&&) = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  Nid nid() const { return _nid; }
  std::uint8_t client_signature() const { return _header.client_signature; }
  Hid user_root() const { return _header.user_root; }
  std::size_t page_count() const { return _page_count; }
  const std::shared_ptr<Node>& node() const { return _node; }

  // The bytes of one item. Hid 0 is the empty item (no bytes). kCorrupt for a hid that names
  // no item of this heap.
  Result<Bytes> Read(Hid hid);
  // The same bytes where the heap keeps them, checked as Read checks them and not copied: they
  // stay valid until the heap reads another page (the next Read or View may).
  Result<std::span<const std::uint8_t>> View(Hid hid);
  // How many items page `index` holds (its page map's count), the page read and checked as
  // View reads and checks it.
  Result<std::size_t> ItemCount(std::size_t index);

 private:
  struct Page {
    std::size_t index = 0;
    std::shared_ptr<const Bytes> data;  // as the file's block cache holds it
    HeapPageMap map;
  };
  static constexpr std::size_t kCachedPages = 8;

  Heap(std::shared_ptr<Node> node, HeapHeader header, std::size_t page_count, Page first);
  Result<const Page*> LoadPage(std::size_t index);

  std::shared_ptr<Node> _node;
  Nid _nid = 0;
  HeapHeader _header;
  std::size_t _page_count = 0;
  std::list<Page> _pages;  // most recently used first
};

}  // namespace pst
