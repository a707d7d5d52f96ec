/*
 * Keeps track of which 64-byte units of the file are used, one bit per unit in sections, finds
 * free runs in them and writes the result back as sealed map pages. Load or Reset builds the
 * sections; MarkUsed, Free and Allocate change them in memory through SetRange, which keeps the
 * free counts, dirty flags and search hints in step; WriteDirty then puts the changed sections in
 * the file. A section that is full, or uses only its map pages, may hold no bitmap, so code
 * reading bits has to go through Byte or Bit or test the pointer first.
 */
#include "pst/ndb/space_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "pst/ndb/crc.h"
#include "pst/ndb/hex.h"
#include "pst/ndb/page_trailer.h"

namespace pst {
namespace {

constexpr std::size_t kUnit = 64;

void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void StoreU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void StoreU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kAMapBytes = kAMapBits / 8;

// Units run from the top bit down: unit 10 is bit 0x20 of byte 1.
bool Bit(const std::uint8_t* bits, std::size_t i) { return (bits[i / 8] >> (7 - i % 8)) & 1; }

// Longest run of clear bits in a section's map, capped at what an FMap byte holds.
std::uint8_t LongestFreeRun(const std::uint8_t* bits) {
  // Runs go on across byte borders: bytes 0xF0, 0x0F hold one free run of 8. A full byte ends a
  // run and is passed over in one step.
  std::size_t best = 0;
  std::size_t run = 0;
  for (std::size_t b = 0; b < kAMapBits && best < 255;) {
    if (b % 8 == 0 && bits[b / 8] == 0xFF) {
      run = 0;
      b += 8;
      continue;
    }
    run = Bit(bits, b) ? 0 : run + 1;
    best = std::max(best, run);
    ++b;
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(best, 255));
}

// How many map pages section `index` starts with (MapPagesOf's count, without building it).
std::uint8_t MapPageCount(std::size_t index) {
  // Each section starts with its AMap page, hence 1. The tests must stay the same as in
  // MapPagesOf, or the units reserved would not match the pages written there.
  std::uint8_t n = 1;
  if (index % kPMapInterval == 0) ++n;
  if (index >= kFirstFMapSection && (index - kFirstFMapSection) % kFMapInterval == 0) ++n;
  if (index >= kFirstFPMapSection && (index - kFirstFPMapSection) % kFPMapInterval == 0) ++n;
  return n;
}

// Free units of a section whose only used units are its map pages (8 units each).
std::uint32_t EmptyFreeUnits(std::uint8_t map_pages) { return static_cast<std::uint32_t>(kAMapBits - 8 * map_pages); }

}  // namespace

// Without a bitmap, free_units tells the two possible states apart: 0 means all used, anything
// else means only the map pages are used. A map page is 8 units, exactly one byte of the map, so
// with 2 map pages bytes 0 and 1 read 0xFF and the rest 0x00.
std::uint8_t SpaceMap::Section::Byte(std::size_t i) const {
  if (bits) return bits[i];
  if (free_units == 0) return 0xFF;
  return i < map_pages ? 0xFF : 0x00;
}

void SpaceMap::Section::Materialize() {
  if (bits) return;
  auto held = std::make_unique<std::uint8_t[]>(kAMapBytes);
  // Filled while `bits` is still null, because only then does Byte derive the contents from the
  // compact state; with `bits` assigned first it would read back the new zeros.
  for (std::size_t i = 0; i < kAMapBytes; ++i) held[i] = Byte(i);
  bits = std::move(held);
}

// Drops the bitmap when Byte can give the same contents without it. This rests on free_units being
// exact, so counts have to be updated before the call.
void SpaceMap::Section::Compact() {
  if (!bits) return;
  if (free_units == 0) {
    bits.reset();
  } else if (free_units == EmptyFreeUnits(map_pages)) {
    // With as many free units as an empty section, the map pages used means all else free.
    for (std::size_t i = 0; i < map_pages; ++i) {
      if (bits[i] != 0xFF) return;
    }
    bits.reset();
  }
}

// The page's place depends on whether a PMap page comes before it, so it is looked up in the
// section's list. 0 means the section has no FMap page.
std::uint64_t FMapOffset(std::size_t index) {
  for (const MapPage& p : MapPagesOf(index)) {
    if (p.type == PageType::kFreeMap) return p.ib;
  }
  return 0;
}

std::vector<MapPage> MapPagesOf(std::size_t index) {
  const std::uint64_t start = kFirstAMapOffset + kAMapCoverage * index;
  std::vector<MapPage> pages{{start, PageType::kAllocationMap}};
  // The offset follows from the number of pages already listed, so the order of the calls below
  // fixes the layout: a PMap page lands at start + 512, and an FMap page after it at start + 1024.
  const auto add = [&](PageType type) { pages.push_back({start + kPageSize * pages.size(), type}); };
  if (index % kPMapInterval == 0) add(PageType::kPageMap);
  if (index >= kFirstFMapSection && (index - kFirstFMapSection) % kFMapInterval == 0) add(PageType::kFreeMap);
  if (index >= kFirstFPMapSection && (index - kFirstFPMapSection) % kFPMapInterval == 0) add(PageType::kFreePageMap);
  return pages;
}

// The page must hold kPageSize bytes and its contents must be final, since the CRC is taken over
// them here. `ib` matters only for B-tree pages; map pages get signature 0.
void SealPage(Bytes& page, const Layout& layout, std::uint8_t ptype, std::uint64_t bid, std::uint64_t ib) {
  std::uint8_t* t = page.data() + kPageSize - layout.page_trailer_size;
  const bool map_page = ptype != static_cast<std::uint8_t>(PageType::kBlockBTree) &&
                        ptype != static_cast<std::uint8_t>(PageType::kNodeBTree);
  t[0] = ptype;
  t[1] = ptype;
  StoreU16(t + 2, map_page ? 0 : ComputeSignature(ib, bid));
  const std::uint32_t crc = Crc32(page.data(), kPageSize - layout.page_trailer_size);
  if (layout.format == Format::kUnicode) {
    StoreU32(t + 4, crc);
    StoreU64(t + 8, bid);
  } else {
    StoreU32(t + 4, static_cast<std::uint32_t>(bid));
    StoreU32(t + 8, crc);
  }
}

// The section's index decides its map pages, so they are counted before it is pushed. `fresh`
// makes WriteDirty write its PMap and FPMap pages too, and `_grown` makes it set the file's
// length.
void SpaceMap::AddSection() {
  Section s;
  s.map_pages = MapPageCount(_sections.size());
  s.free_units = EmptyFreeUnits(s.map_pages);  // each map page is 8 units, marked used
  s.dirty = true;
  s.fresh = true;
  _sections.push_back(std::move(s));
  _grown = true;
}

void SpaceMap::Reset(std::size_t sections) {
  _sections.clear();
  _hint = 0;
  _fit_hint.fill(0);
  for (std::size_t i = 0; i < sections; ++i) AddSection();
  // Marks how much of the file may already hold map pages of someone else's making:
  // VerifyExistingMapPages looks below this end, while sections added later by Allocate lie past
  // it.
  _existing_end = end();
}

Status SpaceMap::Load(RandomAccessFile& file, std::uint64_t file_eof) {
  _sections.clear();
  _hint = 0;
  _fit_hint.fill(0);
  // At least one whole section is required. Testing that first also keeps the subtraction from
  // wrapping below zero.
  if (file_eof < kFirstAMapOffset + kAMapCoverage || (file_eof - kFirstAMapOffset) % kAMapCoverage != 0) {
    return Corrupt("the file's end " + Hex(file_eof) + " is not the end of a data section");
  }
  const std::size_t count = static_cast<std::size_t>((file_eof - kFirstAMapOffset) / kAMapCoverage);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t ib = SectionStart(i);
    PST_ASSIGN_OR_RETURN(const Bytes page, file.Read(ib, kPageSize));
    if (page.size() != kPageSize) return Corrupt("the AMap page at " + Hex(ib) + " is past the end of the file");
    const PageTrailer t = PageTrailer::DecodeFrom(page.data(), *_layout);
    if (t.ptype != static_cast<std::uint8_t>(PageType::kAllocationMap) ||
        Crc32(page.data(), kPageSize - _layout->page_trailer_size) != t.crc) {
      return Corrupt("the AMap page at " + Hex(ib) + " is damaged (type or CRC)");
    }
    Section s;
    s.map_pages = MapPageCount(i);
    for (std::size_t b = 0; b < kAMapBits; ++b) s.free_units += Bit(page.data(), b) ? 0 : 1;
    // Needed even if the section stays clean: WriteDirty recomputes the value only for dirty
    // sections, but an FMap page holds it for all the sections it covers.
    s.longest_run = LongestFreeRun(page.data());
    s.bits = std::make_unique<std::uint8_t[]>(kAMapBytes);
    std::copy(page.begin(), page.begin() + kAMapBytes, s.bits.get());
    s.Compact();
    _sections.push_back(std::move(s));
  }
  _grown = false;
  return Status::Ok();
}

std::uint64_t SpaceMap::free_bytes() const {
  std::uint64_t total = 0;
  for (const Section& s : _sections) total += s.free_units * kUnit;
  return total;
}

// Partly covered units count as whole: 30 bytes starting 100 bytes into the first section give
// first = 1 and last = 193 / 64 = 3, so units 1 and 2. Parts before the first section's start or
// past the last section are ignored, and units already in the wanted state change no count.
void SpaceMap::SetRange(std::uint64_t offset, std::size_t size, bool used) {
  if (offset < kFirstAMapOffset) return;
  const std::uint64_t first = (offset - kFirstAMapOffset) / kUnit;
  const std::uint64_t last = (offset - kFirstAMapOffset + size + kUnit - 1) / kUnit;
  for (std::uint64_t u = first; u < last;) {
    const std::size_t index = static_cast<std::size_t>(u / kAMapBits);
    if (index >= _sections.size()) return;
    Section& s = _sections[index];
    // The units of the range inside this section.
    const std::uint64_t section_end = std::min<std::uint64_t>(last, (index + 1) * std::uint64_t{kAMapBits});
    // Skips building a bitmap when nothing would change. For freeing, the range must also start
    // after the map pages, because freeing those would change the section.
    const bool unchanged = !s.bits && (used ? s.free_units == 0 : s.free_units == EmptyFreeUnits(s.map_pages) &&
                                                                      u % kAMapBits >= 8 * s.map_pages);
    if (unchanged) {
      u = section_end;
      continue;
    }
    s.Materialize();
    bool freed = false;
    const std::size_t first_word = static_cast<std::size_t>(u % kAMapBits) / 64;
    for (; u < section_end; ++u) {
      const std::size_t b = static_cast<std::size_t>(u % kAMapBits);
      if (b % 8 == 0 && section_end - u >= 8) {
        // A whole byte of the map at once.
        std::uint8_t& byte = s.bits[b / 8];
        const std::uint8_t want = used ? 0xFF : 0x00;
        if (byte != want) {
          // The differing bits are the units that change state: 0xF0 turned into 0xFF takes 4
          // units from the free count.
          const auto changed = static_cast<std::uint32_t>(std::popcount(static_cast<std::uint8_t>(byte ^ want)));
          if (used) {
            s.free_units -= changed;
          } else {
            s.free_units += changed;
            freed = true;
          }
          byte = want;
          s.dirty = true;
        }
        u += 7;
        continue;
      }
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (b % 8));
      const bool was = (s.bits[b / 8] & mask) != 0;
      if (was == used) continue;
      if (used) {
        s.bits[b / 8] |= mask;
        --s.free_units;
      } else {
        s.bits[b / 8] &= static_cast<std::uint8_t>(~mask);
        ++s.free_units;
        freed = true;
      }
      s.dirty = true;
    }
    if (freed) {
      // Freed space can break what earlier searches learned: the count of full leading words falls
      // back to the first word touched, and the sizes known not to fit are forgotten. Marking
      // units used needs none of this, as it only removes free space.
      s.full_words = static_cast<std::uint8_t>(std::min<std::size_t>(s.full_words, first_word));
      s.no_run_of = s.no_aligned_run_of = UINT32_MAX;
      LowerHints(index);
    }
    s.Compact();
  }
}

void SpaceMap::LowerHints(std::size_t index) {
  if (index < _hint) _hint = index;
  for (std::size_t& hint : _fit_hint) hint = std::min(hint, index);
}

void SpaceMap::MarkUsed(std::uint64_t offset, std::size_t size) { SetRange(offset, size, true); }
void SpaceMap::Free(std::uint64_t offset, std::size_t size) { SetRange(offset, size, false); }

// True only when every unit touched is used; a unit outside the sections counts as not used.
bool SpaceMap::IsUsed(std::uint64_t offset, std::size_t size) const {
  if (offset < kFirstAMapOffset) return false;
  const std::uint64_t first = (offset - kFirstAMapOffset) / kUnit;
  const std::uint64_t last = (offset - kFirstAMapOffset + size + kUnit - 1) / kUnit;
  for (std::uint64_t u = first; u < last; ++u) {
    const std::size_t index = static_cast<std::size_t>(u / kAMapBits);
    if (index >= _sections.size() || !_sections[index].Bit(static_cast<std::size_t>(u % kAMapBits))) {
      return false;
    }
  }
  return true;
}

// First fit: takes the lowest suitable run, adding sections at the end while none is found. A run
// cannot go on into the next section, which begins with map pages, so `size` must fit in one
// section. `alignment` must be a non-zero multiple of 64 and is counted from the section's start.
Result<std::uint64_t> SpaceMap::Allocate(std::size_t size, std::size_t alignment, std::uint64_t limit) {
  const std::size_t units = (size + kUnit - 1) / kUnit;
  const std::size_t step = alignment / kUnit;
  const auto full_word = [](const std::uint8_t* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word == ~std::uint64_t{0};
  };
  // Sections before the hint for this size were found to hold no run of it since they last
  // gained free space.
  std::size_t* const fit = step == 1 && units < kFitHints ? &_fit_hint[units] : nullptr;
  for (std::size_t index = fit != nullptr ? std::max(_hint, *fit) : _hint;; ++index) {
    if (index == _sections.size()) {
      if (SectionStart(index) + kAMapCoverage > limit) {
        return Status(Code::kNoSpace, "the file would grow past " + std::to_string(limit) +
                                          " bytes, the largest size of its format");
      }
      AddSection();
    }
    Section& s = _sections[index];
    // A size that did not fit rules out all larger ones: after a failed search for 10 units, 12 is
    // skipped but 6 is still tried. An aligned request is also ruled out by a failed unaligned
    // one.
    const std::size_t known_no_run = step == 1 ? s.no_run_of : std::min(s.no_run_of, s.no_aligned_run_of);
    const std::uint8_t* const bits = s.bits.get();
    if (s.free_units < units || units >= known_no_run) {
      // A hint moves only when it points at this very section; otherwise it would jump over
      // sections that were not ruled out.
      if (index == _hint && s.free_units == 0) ++_hint;
      if (fit != nullptr && index == *fit) ++*fit;
      continue;
    }
    std::size_t run = 0;
    for (std::size_t b = bits ? std::size_t{s.full_words} * 64 : 0; b < kAMapBits;) {
      if (run == 0) {
        // A run starts only at a free unit of the alignment: skip full words and bytes whole
        // (a section filled from its start is passed over 64 units at a time).
        if (bits && b % 64 == 0 && b + 64 <= kAMapBits && full_word(bits + b / 8)) {
          // Counts only a full word that directly follows those already known: with 3 known, word
          // 3 makes it 4, but a full word after a gap does not count.
          if (b == std::size_t{s.full_words} * 64) ++s.full_words;
          b += 64;
          continue;
        }
        if (b % 8 == 0 && (bits ? bits[b / 8] : s.Byte(b / 8)) == 0xFF) {
          b += 8;
          continue;
        }
        if (b % step != 0) {
          ++b;
          continue;
        }
      }
      // A whole free byte on a run (or starting one on the alignment) adds 8 units at once.
      if (b % 8 == 0 && units - run >= 8 && (run > 0 || b % step == 0) && (bits ? bits[b / 8] : s.Byte(b / 8)) == 0) {
        run += 8;
        b += 8;
        if (run == units) {
          // `b` is already past the run here, but still on its last unit in the case below, hence
          // the + 1 there. MarkUsed may drop the bitmap `bits` points to, so nothing may read it
          // afterwards.
          const std::uint64_t offset = SectionStart(index) + (b - units) * kUnit;
          MarkUsed(offset, size);
          return offset;
        }
        continue;
      }
      if (bits ? Bit(bits, b) : s.Bit(b)) {
        run = 0;
        ++b;
        continue;
      }
      if (++run == units) {
        const std::uint64_t offset = SectionStart(index) + (b + 1 - units) * kUnit;
        MarkUsed(offset, size);
        return offset;
      }
      ++b;
    }
    // An aligned search may fail where an unaligned one would not; not the other way round.
    const auto known = static_cast<std::uint32_t>(units);  // at most free_units here
    if (fit != nullptr && index == *fit) ++*fit;
    if (step == 1) {
      s.no_run_of = std::min(s.no_run_of, known);
    } else {
      s.no_aligned_run_of = std::min(s.no_aligned_run_of, known);
    }
  }
}

Bytes SpaceMap::EncodeAMap(std::size_t index) const {
  Bytes page(kPageSize, 0);
  const Section& s = _sections[index];
  for (std::size_t i = 0; i < kAMapBytes; ++i) page[i] = s.Byte(i);
  const std::uint64_t ib = SectionStart(index);
  // The page's own offset serves as its bid, as for the other map pages sealed here.
  SealPage(page, *_layout, static_cast<std::uint8_t>(PageType::kAllocationMap), ib, ib);
  return page;
}

Bytes SpaceMap::EncodeFMap(std::size_t index) const {
  Bytes page(kPageSize, 0);
  // One byte per section, starting with `index`. Entries past the last section stay 0, so they
  // offer no space.
  for (std::size_t i = 0; i < kFMapInterval && index + i < _sections.size(); ++i) {
    page[i] = _sections[index + i].longest_run;
  }
  const std::uint64_t ib = FMapOffset(index);
  SealPage(page, *_layout, static_cast<std::uint8_t>(PageType::kFreeMap), ib, ib);
  return page;
}

Status SpaceMap::VerifyExistingMapPages(RandomAccessFile& file) const {
  for (std::size_t i = 0; i < _sections.size(); ++i) {
    // Only fresh sections get PMap and FPMap pages written over what is there, so only they are
    // checked.
    if (!_sections[i].fresh) continue;
    for (const MapPage& p : MapPagesOf(i)) {
      if (p.type == PageType::kAllocationMap || p.ib + kPageSize > _existing_end) continue;
      PST_ASSIGN_OR_RETURN(const Bytes page, file.Read(p.ib, kPageSize));
      if (page.size() < kPageSize) continue;  // not written yet: a new file
      const PageTrailer t = PageTrailer::DecodeFrom(page.data(), *_layout);
      if (t.ptype != static_cast<std::uint8_t>(p.type)) {
        // A section whose maps were never written (a file being made) holds only zeros.
        PST_ASSIGN_OR_RETURN(const Bytes amap, file.Read(SectionStart(i), kPageSize));
        const auto zero = [](const Bytes& b) {
          return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
        };
        if (zero(page) && zero(amap)) continue;
        return Status(Code::kUnsupported, "the file holds no map page of type " + Hex(static_cast<std::uint8_t>(p.type)) +
                                              " at " + Hex(p.ib) + " where this writer keeps one; it is left unchanged");
      }
    }
  }
  return Status::Ok();
}

Status SpaceMap::WriteDirty(RandomAccessFile& file) {
  // Comes before the first change to the file, so a refusal leaves it as it was.
  PST_RETURN_IF_ERROR(VerifyExistingMapPages(file));
  if (_grown) {
    PST_RETURN_IF_ERROR(file.Truncate(end()));
    _grown = false;
  }
  for (std::size_t i = 0; i < _sections.size(); ++i) {
    Section& s = _sections[i];
    if (!s.dirty) continue;
    PST_RETURN_IF_ERROR(file.Write(SectionStart(i), EncodeAMap(i)));
    if (s.fresh) {
      // PMap and FPMap pages are no longer used to find space; they are kept with every page
      // reserved, as the header's own FPMap is.
      for (const MapPage& p : MapPagesOf(i)) {
        if (p.type != PageType::kPageMap && p.type != PageType::kFreePageMap) continue;
        Bytes page(kPageSize, 0);
        std::fill(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(kAMapBits / 8), std::uint8_t{0xFF});
        SealPage(page, *_layout, static_cast<std::uint8_t>(p.type), p.ib, p.ib);
        PST_RETURN_IF_ERROR(file.Write(p.ib, page));
      }
    }
  }
  // FMap pages follow the sections they cover.
  for (Section& s : _sections) {
    if (!s.dirty) continue;
    if (s.bits) {
      // All dirty sections must be brought up to date before the loop below, because one FMap page
      // takes values from many sections.
      s.longest_run = LongestFreeRun(s.bits.get());
    } else {
      s.longest_run = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.free_units, 255));  // one run or none
    }
  }
  for (std::size_t f = kFirstFMapSection; f < _sections.size(); f += kFMapInterval) {
    const std::size_t last = std::min(_sections.size(), f + kFMapInterval);
    bool changed = false;
    for (std::size_t i = f; i < last && !changed; ++i) changed = _sections[i].dirty;
    if (!changed) continue;
    PST_RETURN_IF_ERROR(file.Write(FMapOffset(f), EncodeFMap(f)));
  }
  // Cleared only now: the FMap loop still reads `dirty`, and an error above leaves the flags set
  // so that the next call writes these sections again.
  for (Section& s : _sections) s.dirty = s.fresh = false;
  // The map pages in the file are now this writer's own; with 0 the check passes over them until
  // the next Reset.
  _existing_end = 0;
  return Status::Ok();
}

}  // namespace pst
