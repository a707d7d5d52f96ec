/*
 * Collects heap items in memory and turns them into the blocks of a heap node. Items are appended
 * to the last page, each page keeping one packed buffer and the end of each item, and a hid is
 * simply the page and position an item landed on. Encode comes last: it lays out each page, then
 * adds the root and the fill levels, so allocations, replacements and SetRoot must be done before
 * it.
 */
#include "pst/ltp/heap_writer.h"

#include <string>

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

// One bitmap page covers 128 pages at 4 bits each, hence 64 bytes; the page limit is what the
// 16-bit page part of a hid can name.
constexpr std::size_t kPagesPerBitmap = 128;
constexpr std::size_t kBitmapBytes = 64;
constexpr std::size_t kMaxPages = 0x10000;

// Free space of a page as the 4-bit fill level readers use to find room.
std::uint8_t LevelOf(std::size_t free_bytes) {
  // Level 0 means the most room and 15 means fewer than 8 bytes. For example, 3000 free bytes miss
  // 3584 but reach 2560, which gives level 1.
  static constexpr std::size_t kAtLeast[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                             512,  256,  128,  64,   32,   16,   8};
  for (std::uint8_t level = 0; level < 15; ++level) {
    if (free_bytes >= kAtLeast[level]) return level;
  }
  return 15;
}

}  // namespace

bool HeapPageHasBitmap(std::size_t page) { return page % kPagesPerBitmap == 8; }

std::size_t HeapPageFirstItem(std::size_t page) {
  if (page == 0) return HeapHeader::kSize;
  return HeapPageHasBitmap(page) ? 2 + kBitmapBytes : 2;
}

// Fits and EncodeHeapPage depend on the same layout, so change them together. The map is two
// 16-bit counts plus one boundary more than there are items: on page 1, two items of 5 bytes
// together end at 7, the map starts at 8, and the page takes 8 + 4 + 6 = 18 bytes.
std::size_t HeapPageBytes(std::size_t page, std::size_t items, std::size_t item_bytes) {
  std::size_t map_at = HeapPageFirstItem(page) + item_bytes;
  map_at += map_at % 2;  // the page map starts on an even offset
  return map_at + 4 + 2 * (items + 1);
}

std::uint8_t HeapPageFillLevel(std::size_t page, const HeapPageItems& items, std::size_t page_size) {
  const std::size_t used = HeapPageBytes(page, items.count(), items.data.size());
  // The comparison keeps the unsigned subtraction from wrapping; a page with nothing left gets
  // level 15.
  return LevelOf(page_size > used ? page_size - used : 0);
}

Bytes EncodeHeapPage(std::size_t page, const HeapPageItems& p) {
  const std::size_t first = HeapPageFirstItem(page);
  Bytes out;
  out.reserve(HeapPageBytes(page, p.count(), p.data.size()));
  out.resize(first, 0);
  out.insert(out.end(), p.data.begin(), p.data.end());
  // The padding byte belongs to no item, because the last boundary is taken from `ends` and not
  // from the map offset.
  if (out.size() % 2 != 0) out.push_back(0);
  const std::uint16_t map_at = static_cast<std::uint16_t>(out.size());
  PutU16(out, static_cast<std::uint16_t>(p.count()));
  PutU16(out, 0);  // no freed items: items are laid out packed
  PutU16(out, static_cast<std::uint16_t>(first));
  // Ends count from the start of the item buffer, boundaries from the start of the page, so each
  // is shifted by the header size. A single 5-byte item on page 1 gives boundaries 2 and 7.
  for (const std::uint16_t end : p.ends) PutU16(out, static_cast<std::uint16_t>(first + end));
  StoreU16(out, 0, map_at);
  return out;
}

HeapWriter::HeapWriter(std::uint8_t client_signature, std::size_t page_size)
    : _client(client_signature), _page_size(page_size) {
  // Page 0 exists even without items, so Encode has a page for the heap header and Allocate has a
  // last page to look at.
  _pages.emplace_back();
}

bool HeapWriter::Fits(std::size_t page, std::size_t extra_items, std::size_t extra_bytes) const {
  const Page& p = _pages[page];
  const std::size_t items = p.count() + extra_items;
  return items <= kMaxItemsPerPage && HeapPageBytes(page, items, p.data.size() + extra_bytes) <= _page_size;
}

// Only the last page is tried, so room left on earlier pages is not filled again. The count after
// the push is the 1-based item index: the first item of page 0 gets hid 0x20.
Result<Hid> HeapWriter::Allocate(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxHeapItem) {
    return Status(Code::kInvalidArgument, "heap item of " + std::to_string(size) + " bytes is larger than " +
                                              std::to_string(kMaxHeapItem));
  }
  std::size_t page = _pages.size() - 1;
  if (!Fits(page, 1, size)) {
    if (_pages.size() >= kMaxPages) return Status(Code::kNoSpace, "heap has no room for another page");
    _pages.emplace_back();
    ++page;
  }
  Page& p = _pages[page];
  p.data.insert(p.data.end(), data, data + size);
  p.ends.push_back(static_cast<std::uint16_t>(p.data.size()));
  return MakeHid(static_cast<std::uint32_t>(page), static_cast<std::uint32_t>(p.count()));
}

Result<Bytes> HeapWriter::Get(Hid hid) const {
  const std::size_t page = HidPage(hid);
  const std::size_t index = HidIndex(hid);
  // Index 0 is refused before the code below subtracts 1 from it, so hid 0 is kNotFound here.
  if (!IsHid(hid) || page >= _pages.size() || index == 0 || index > _pages[page].count()) {
    return NotFound("heap id " + HexNumber(hid) + " was not allocated");
  }
  const Page& p = _pages[page];
  const auto begin = p.data.begin() + static_cast<std::ptrdiff_t>(p.Start(index - 1));
  const auto end = p.data.begin() + static_cast<std::ptrdiff_t>(p.ends[index - 1]);
  return Bytes(begin, end);
}

// A caller must store the returned hid wherever it kept the old one, including through SetRoot if
// the root item moved.
Result<Hid> HeapWriter::Replace(Hid hid, Bytes item) {
  PST_RETURN_IF_ERROR(Get(hid).status());
  if (item.size() > kMaxHeapItem) {
    return Status(Code::kInvalidArgument, "heap item of " + std::to_string(item.size()) + " bytes is larger than " +
                                              std::to_string(kMaxHeapItem));
  }
  Page& p = _pages[HidPage(hid)];
  const std::size_t index = HidIndex(hid) - 1;
  const std::size_t start = p.Start(index);
  const std::size_t old_size = p.ends[index] - start;
  const std::size_t without = p.data.size() - old_size;
  // The item count stays the same here, so only the byte total decides whether the page still
  // holds everything.
  const bool fits = HeapPageBytes(HidPage(hid), p.count(), without + item.size()) <= _page_size;
  // In place when the page still holds it; otherwise an empty item stays behind (its hid stays
  // unused) and the bytes go elsewhere.
  const std::size_t new_size = fits ? item.size() : 0;
  const auto at = p.data.begin() + static_cast<std::ptrdiff_t>(start);
  p.data.erase(at, at + static_cast<std::ptrdiff_t>(old_size));
  if (fits) p.data.insert(p.data.begin() + static_cast<std::ptrdiff_t>(start), item.begin(), item.end());
  // The replaced item and those after it shift by the size difference. With ends 4 and 10,
  // replacing the first item by 7 bytes gives 7 and 13.
  for (std::size_t i = index; i < p.count(); ++i) {
    p.ends[i] = static_cast<std::uint16_t>(p.ends[i] - old_size + new_size);
  }
  if (fits) return hid;
  // Allocate may grow `_pages` and so invalidate `p`, which must not be used after this call.
  return Allocate(item);
}

std::uint8_t HeapWriter::FillLevel(std::size_t page) const { return HeapPageFillLevel(page, _pages[page], _page_size); }

std::vector<Bytes> HeapWriter::Encode() const {
  std::vector<Bytes> blocks;
  blocks.reserve(_pages.size());
  for (std::size_t page = 0; page < _pages.size(); ++page) {
    Bytes out = EncodeHeapPage(page, _pages[page]);
    if (page == 0) {
      out[2] = HeapHeader::kSignature;
      out[3] = _client;
      StoreU32(out, 4, _root);
      std::uint32_t levels = 0;
      // Page i takes bits 4i to 4i+3, so levels 15 and 3 for pages 0 and 1 give 0x3F. Pages that
      // do not exist leave zero bits.
      for (std::size_t i = 0; i < 8 && i < _pages.size(); ++i) levels |= static_cast<std::uint32_t>(FillLevel(i)) << (4 * i);
      StoreU32(out, 8, levels);
    } else if (HeapPageHasBitmap(page)) {
      for (std::size_t i = 0; i < kPagesPerBitmap && page + i < _pages.size(); ++i) {
        // Even positions take the low half of a byte and odd ones the high half: on page 8, the
        // level of page 11 (i = 3) goes into the high half of byte 3. Or-ing works because
        // EncodeHeapPage left these bytes zero.
        out[2 + i / 2] |= static_cast<std::uint8_t>(FillLevel(page + i) << (4 * (i % 2)));
      }
    }
    blocks.push_back(std::move(out));
  }
  return blocks;
}

}  // namespace pst
