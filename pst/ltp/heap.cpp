/*
 * Gives access to the items of a heap whose pages are the data blocks of one node. Open reads page
 * 0, checks the heap header and seeds the page cache. View resolves a hid to a page and an item
 * number, gets the page through LoadPage, and returns the bytes between two boundaries of its page
 * map; Read copies them. The boundaries are checked when a page is decoded, so View needs to check
 * only the item number.
 */
#include "pst/ltp/heap.h"

#include <string>

#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"

namespace pst {
namespace {

// Every page other than page 0 starts with its page-map offset (HNPAGEHDR); pages 8, 136, 264...
// carry a fill-level bitmap after it (HNBITMAPHDR).
std::size_t FirstItemOffset(std::size_t page_index) {
  if (page_index == 0) return HeapHeader::kSize;
  // Page 136 is such a page (136 % 128 is 8): its items start at 66 at the earliest.
  if (page_index % 128 == 8) return 2 + 64;
  return 2;
}

}  // namespace

Result<HeapHeader> HeapHeader::DecodeFrom(const Bytes& page, Nid nid) {
  if (page.size() < kSize) {
    return CorruptAt(nid, "heap page 0 has " + std::to_string(page.size()) + " bytes, too few for a heap header");
  }
  HeapHeader h;
  // Not checked here: HeapPageMap::DecodeFrom compares the offset with the page size.
  h.page_map_offset = le::U16(page.data());
  h.signature = page[2];
  h.client_signature = page[3];
  h.user_root = le::U32(page.data() + 4);
  h.fill_levels = le::U32(page.data() + 8);
  if (h.signature != kSignature) {
    return CorruptAt(nid, "heap signature is " + HexNumber(h.signature) + ", not 0xEC");
  }
  return h;
}

Result<HeapPageMap> HeapPageMap::DecodeFrom(const Bytes& page, std::size_t offset, std::size_t first_item,
                                            Nid nid, std::size_t page_index) {
  const std::string where = "heap page " + std::to_string(page_index);
  if (offset < first_item || offset + 4 > page.size()) {
    return CorruptAt(nid, where + ": page map offset " + std::to_string(offset) + " outside the page of " +
                              std::to_string(page.size()) + " bytes");
  }
  HeapPageMap map;
  map.alloc_count = le::U16(page.data() + offset);
  map.free_count = le::U16(page.data() + offset + 2);
  // Two counts of 2 bytes, then one boundary more than there are items, as the last one marks the
  // end of the last item: 3 items need 4 + 2 * 4 = 12 bytes.
  const std::size_t needed = 4 + 2 * (static_cast<std::size_t>(map.alloc_count) + 1);
  if (offset + needed > page.size()) {
    return CorruptAt(nid, where + ": page map of " + std::to_string(map.alloc_count) +
                              " items runs past the end of the page");
  }
  map.offsets.resize(map.alloc_count + 1u);
  std::size_t previous = first_item;
  for (std::size_t i = 0; i <= map.alloc_count; ++i) {
    const std::uint16_t value = le::U16(page.data() + offset + 4 + 2 * i);
    // Boundaries may not fall and may not pass the map itself, so end - begin in View cannot wrap
    // and items stay inside the page. Equal neighbours are allowed and make an empty item.
    if (value < previous || value > offset) {
      return CorruptAt(nid, where + ": item boundary " + std::to_string(i) + " is " + std::to_string(value) +
                                ", outside " + std::to_string(previous) + ".." + std::to_string(offset));
    }
    map.offsets[i] = value;
    previous = value;
  }
  return map;
}

// _nid is read from _node, not from the moved-from parameter, so _node has to be declared before
// _nid in the class.
Heap::Heap(std::shared_ptr<Node> node, HeapHeader header, std::size_t page_count, Page first)
    : _node(std::move(node)), _nid(_node->Id()), _header(header), _page_count(page_count) {
  _pages.push_front(std::move(first));
}

Result<Heap> Heap::Open(std::shared_ptr<Node> node) {
  if (!node) return Status(Code::kInvalidArgument, "no node to open a heap on");
  const Nid nid = node->Id();
  PST_ASSIGN_OR_RETURN(const std::size_t count, node->BlockCount());
  if (count == 0) return CorruptAt(nid, "heap node has no data");
  // Page numbers run from 0 to 0xFFFF, so 65536 pages is the most that is accepted.
  if (count > 0xFFFF + 1u) return CorruptAt(nid, "heap has " + std::to_string(count) + " pages, more than a hid can name");
  PST_ASSIGN_OR_RETURN(std::shared_ptr<const Bytes> data, node->ReadSharedBlock(0));
  PST_ASSIGN_OR_RETURN(const HeapHeader header, HeapHeader::DecodeFrom(*data, nid));
  PST_ASSIGN_OR_RETURN(HeapPageMap map,
                       HeapPageMap::DecodeFrom(*data, header.page_map_offset, HeapHeader::kSize, nid, 0));
  Page first{0, std::move(data), std::move(map)};
  return Heap(std::move(node), header, count, std::move(first));
}

// Keeps the most recently used page at the front of the list. The returned pointer holds until a
// later load evicts the page; moving list nodes by splice does not invalidate it.
Result<const Heap::Page*> Heap::LoadPage(std::size_t index) {
  for (auto it = _pages.begin(); it != _pages.end(); ++it) {
    if (it->index == index) {
      if (it != _pages.begin()) _pages.splice(_pages.begin(), _pages, it);
      return &_pages.front();
    }
  }
  if (index >= _page_count) {
    return CorruptAt(_nid, "heap page " + std::to_string(index) + " does not exist (the heap has " +
                               std::to_string(_page_count) + ")");
  }
  PST_ASSIGN_OR_RETURN(std::shared_ptr<const Bytes> data, _node->ReadSharedBlock(index));
  // The next line reads the 2-byte map offset from the start of the page.
  if (data->size() < 2) return CorruptAt(_nid, "heap page " + std::to_string(index) + " is too short");
  const std::size_t offset = index == 0 ? _header.page_map_offset : le::U16(data->data());
  PST_ASSIGN_OR_RETURN(HeapPageMap map,
                       HeapPageMap::DecodeFrom(*data, offset, FirstItemOffset(index), _nid, index));
  // Cached only after its map decoded, so a damaged page never enters the list and fails again at
  // each access.
  _pages.push_front(Page{index, std::move(data), std::move(map)});
  if (_pages.size() > kCachedPages) _pages.pop_back();
  return &_pages.front();
}

Result<std::size_t> Heap::ItemCount(std::size_t index) {
  PST_ASSIGN_OR_RETURN(const Page* page, LoadPage(index));
  return static_cast<std::size_t>(page->map.alloc_count);
}

// The copy stays valid whatever pages are loaded afterwards; use it when the bytes must outlive
// the next heap access.
Result<Bytes> Heap::Read(Hid hid) {
  PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> item, View(hid));
  return Bytes(item.begin(), item.end());
}

// The span points into a cached page, so it may dangle once another page is loaded.
Result<std::span<const std::uint8_t>> Heap::View(Hid hid) {
  // Hid 0 means no item and gives empty bytes, not an error; callers that need an item must check.
  if (hid == 0) return std::span<const std::uint8_t>{};
  if (!IsHid(hid)) return CorruptAt(_nid, "heap id " + HexNumber(hid) + " has a node type, not a heap id");
  const std::uint32_t item = HidIndex(hid);
  PST_ASSIGN_OR_RETURN(const Page* page, LoadPage(HidPage(hid)));
  if (item == 0 || item > page->map.alloc_count) {
    return CorruptAt(_nid, "heap id " + HexNumber(hid) + " names item " + std::to_string(item) + " of a page with " +
                               std::to_string(page->map.alloc_count) + " items");
  }
  // Items count from 1: with boundaries 12, 20, 20, item 1 has 8 bytes and item 2 is empty.
  const std::size_t begin = page->map.offsets[item - 1];
  const std::size_t end = page->map.offsets[item];
  return std::span<const std::uint8_t>(page->data->data() + begin, end - begin);
}

}  // namespace pst
