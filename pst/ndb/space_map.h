// The allocation state of a file, kept in memory: one bit per 64 bytes of every data section,
// as the AMap pages store it. A data section of 253,952 bytes starts every 253,952 bytes from
// offset 0x4400 with its AMap page (which maps itself). Some sections hold further map pages
// right after their AMap, in this order (MapPagesOf):
//   - a PMap page in every eighth section (0, 8, 16, ...);
//   - an FMap page in section 128 and every 496th section after it: the header's own FMap
//     covers the first 128 sections, and each FMap page holds one byte for each of the 496
//     sections from its own;
//   - an FPMap page in section 8192 and every 31,744th after it: the header's FPMap covers
//     the first 1024 PMaps (8192 sections), and each FPMap page holds one bit for each of the
//     3968 PMaps (31,744 sections) from its own.
// The writer allocates and frees here and writes only the map pages of the sections that
// changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/page_trailer.h"
#include "pst/status.h"

namespace pst {

inline constexpr std::uint64_t kFirstAMapOffset = 0x4400;
inline constexpr std::uint64_t kAMapCoverage = 496 * 8 * 64;  // bytes one AMap page maps
inline constexpr std::size_t kAMapBits = 496 * 8;
inline constexpr std::size_t kPMapInterval = 8;
inline constexpr std::size_t kFirstFMapSection = 128;
inline constexpr std::size_t kFMapInterval = 496;
inline constexpr std::size_t kFirstFPMapSection = 8192;
inline constexpr std::size_t kFPMapInterval = 496 * 8 * 8;

struct MapPage {
  std::uint64_t ib = 0;
  PageType type = PageType::kAllocationMap;
};
// The map pages at the start of data section `index`, its AMap first.
std::vector<MapPage> MapPagesOf(std::size_t index);
// Where the FMap page of section `index` is; 0 when the section holds none.
std::uint64_t FMapOffset(std::size_t index);

class SpaceMap {
 public:
  explicit SpaceMap(const Layout& layout) : _layout(&layout) {}

  // A map of `sections` empty data sections (map pages marked used). The file may already
  // hold them: the first WriteDirty writes their map pages again, after checking that the
  // PMap, FMap and FPMap pages are where this map places them.
  void Reset(std::size_t sections);

  // Reads the AMap pages of a file that ends at `file_eof` (a whole number of sections).
  // Checks each page's type and CRC.
  Status Load(RandomAccessFile& file, std::uint64_t file_eof);

  std::size_t sections() const { return _sections.size(); }
  // End of the last data section: the file's size.
  std::uint64_t end() const { return kFirstAMapOffset + kAMapCoverage * _sections.size(); }
  std::uint64_t free_bytes() const;

  // Offset of `size` free bytes aligned to `alignment` (64 or 512), inside one section; marks
  // them used. Adds a section when none has room; kNoSpace when the file would pass `limit`
  // bytes.
  Result<std::uint64_t> Allocate(std::size_t size, std::size_t alignment, std::uint64_t limit);

  void MarkUsed(std::uint64_t offset, std::size_t size);
  void Free(std::uint64_t offset, std::size_t size);
  // True when every 64 bytes of the range are marked used.
  bool IsUsed(std::uint64_t offset, std::size_t size) const;

  // kUnsupported when a section the file held at Reset has some other page where this map
  // keeps a PMap, FMap or FPMap page: writing it there would overwrite data. WriteDirty checks
  // this first; a writer opening a file checks it before it writes anything.
  Status VerifyExistingMapPages(RandomAccessFile& file) const;

  // Writes the map pages of the sections changed or added since the last call: their AMaps,
  // the PMap, FMap and FPMap pages of added sections, and every FMap page that covers a
  // changed section.
  Status WriteDirty(RandomAccessFile& file);
  // Sections added since the last WriteDirty need the file grown to end().
  bool grown() const { return _grown; }

  // The 512-byte map page of section `index` as it is stored.
  Bytes EncodeAMap(std::size_t index) const;
  // The FMap page stored in section `index` (one of MapPagesOf's): for each section it covers,
  // the longest run of free 64-byte units in that section, at most 255 (as of the last
  // WriteDirty or Load).
  Bytes EncodeFMap(std::size_t index) const;

 private:
  // A section keeps no bits while its state follows from its count of free units: none free
  // (every unit used) or all free but its own map pages (as AddSection makes it). It holds
  // its 496 bytes only while mixed, so that a large file of filled sections costs a few bytes
  // per section.
  struct Section {
    std::unique_ptr<std::uint8_t[]> bits;  // 496 bytes, most significant bit first; or none
    std::uint32_t free_units = 0;
    // Smallest run (in 64-byte units) a search found no room for since the section last
    // gained free space, for any start and for page-aligned starts: larger or equal requests
    // skip the section without scanning it.
    std::uint32_t no_run_of = UINT32_MAX;
    std::uint32_t no_aligned_run_of = UINT32_MAX;
    // Leading 64-unit words of `bits` known to be wholly used: a search starts after them (a
    // section filled from its start is not walked from its start for every block). Raised by
    // the searches that pass over them, lowered by every free of a unit in or before them.
    std::uint8_t full_words = 0;
    std::uint8_t map_pages = 1;  // pages of MapPagesOf at its start
    std::uint8_t longest_run = 0;  // its FMap byte, as of the last WriteDirty
    bool dirty = false;
    bool fresh = false;  // added since the last WriteDirty: its map pages are not in the file

    // Byte `i` of its AMap, held or implied.
    std::uint8_t Byte(std::size_t i) const;
    bool Bit(std::size_t b) const { return (Byte(b / 8) >> (7 - b % 8)) & 1; }
    // Gives it bits of its own (the implied ones) before a change.
    void Materialize();
    // Drops the bits when they hold one of the implied states.
    void Compact();
  };
  static std::uint64_t SectionStart(std::size_t index) { return kFirstAMapOffset + kAMapCoverage * index; }
  void AddSection();
  void SetRange(std::uint64_t offset, std::size_t size, bool used);

  const Layout* _layout;
  std::vector<Section> _sections;
  std::size_t _hint = 0;  // first section that may have room
  // For requests of u units at any 64-byte start (u < kFitHints): the first section that may
  // hold a free run of u units; every section before it holds none (a file whose sections
  // each keep a small hole at their end is not scanned from its start for every large block).
  static constexpr std::size_t kFitHints = 160;
  std::array<std::size_t, kFitHints> _fit_hint{};
  void LowerHints(std::size_t index);
  bool _grown = false;
  std::uint64_t _existing_end = 0;  // end of the sections Reset found in the file
};

// The page trailer of a page at `ib` whose bid is `bid`, written into the page's last bytes
// with the CRC of everything before it. Map pages carry signature 0.
void SealPage(Bytes& page, const Layout& layout, std::uint8_t ptype, std::uint64_t bid, std::uint64_t ib);

}  // namespace pst
