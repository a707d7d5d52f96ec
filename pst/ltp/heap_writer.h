// Writing a heap-on-node: items are laid out into heap pages (one data block each) with their
// page maps, the heap header on page 0 and the fill levels of every page (in the header for
// pages 0..7, in a bitmap header on pages 8, 136, 264, ...). The result is the list of blocks a
// node writer stores as the node's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/status.h"

namespace pst {

// Largest heap item; larger values go to subnodes.
inline constexpr std::size_t kMaxHeapItem = 3580;
// Most items one heap page can name (11 bits of a hid).
inline constexpr std::size_t kMaxItemsPerPage = 2047;

// The items of one heap page one after the other in one buffer (no allocation per item), and
// the helpers that lay such a page out; shared by HeapWriter and by editors that change the
// pages of a stored heap in place.
struct HeapPageItems {
  Bytes data;
  std::vector<std::uint16_t> ends;  // where each item ends in `data`
  std::size_t count() const { return ends.size(); }
  std::size_t Start(std::size_t index) const { return index == 0 ? 0 : ends[index - 1]; }
};
// Where the first item of page `page` starts (after the heap header, the page header or the
// fill-level bitmap header).
std::size_t HeapPageFirstItem(std::size_t page);
// Whether page `page` holds the fill levels of itself and the 127 pages after it.
bool HeapPageHasBitmap(std::size_t page);
// Bytes of page `page` holding `items` items of `item_bytes` bytes together, page map included.
std::size_t HeapPageBytes(std::size_t page, std::size_t items, std::size_t item_bytes);
// The 4-bit fill level of a page as readers use it to find room.
std::uint8_t HeapPageFillLevel(std::size_t page, const HeapPageItems& items, std::size_t page_size);
// The page's bytes: the header bytes before the first item zero except the page-map offset
// (the caller fills in the heap header of page 0 and the fill-level bitmaps), the items packed,
// the page map.
Bytes EncodeHeapPage(std::size_t page, const HeapPageItems& items);

class HeapWriter {
 public:
  // `page_size` is the largest data block of the file's format (8176 Unicode, 8180 8-bit).
  explicit HeapWriter(std::uint8_t client_signature, std::size_t page_size = 8176);

  // Adds an item on the last page, or on a new page when it does not fit there; returns its
  // hid. kInvalidArgument for an item over kMaxHeapItem bytes, kNoSpace when the heap would need
  // more pages than a hid can name.
  Result<Hid> Allocate(const Bytes& item) { return Allocate(item.data(), item.size()); }
  Result<Hid> Allocate(const std::uint8_t* data, std::size_t size);

  // Replaces the bytes of an item already allocated (any size up to kMaxHeapItem). When the
  // page can no longer hold its items, the item moves to another page and gets a new hid, which
  // is returned; otherwise `hid` comes back.
  Result<Hid> Replace(Hid hid, Bytes item);

  // The bytes of an item allocated before; kNotFound for a hid this writer never gave out.
  Result<Bytes> Get(Hid hid) const;

  void SetRoot(Hid hid) { _root = hid; }
  Hid root() const { return _root; }
  std::size_t page_count() const { return _pages.size(); }

  // The heap's blocks, page 0 first.
  std::vector<Bytes> Encode() const;

 private:
  using Page = HeapPageItems;
  bool Fits(std::size_t page, std::size_t extra_items, std::size_t extra_bytes) const;
  std::uint8_t FillLevel(std::size_t page) const;

  std::uint8_t _client;
  std::size_t _page_size;
  Hid _root = 0;
  std::vector<Page> _pages;
};

}  // namespace pst
