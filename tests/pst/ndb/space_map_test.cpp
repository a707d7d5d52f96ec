// The allocation map against a plain model of one flag per 64-byte unit: what it answers
// (IsUsed, free_bytes, where Allocate places a range) and the AMap and FMap pages it writes
// must follow the model whether a section holds its bits or keeps only its count (a section
// all used, or all free but its map pages), and after a round trip through a file.
#include "pst/ndb/space_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"

namespace pst {
namespace {

constexpr std::size_t kUnit = 64;

std::uint64_t Start(std::size_t section) { return kFirstAMapOffset + kAMapCoverage * section; }

class Model {
 public:
  explicit Model(std::size_t sections) {
    for (std::size_t i = 0; i < sections; ++i) AddSection();
  }
  void AddSection() {
    const std::size_t index = _used.size() / kAMapBits;
    _used.resize(_used.size() + kAMapBits, false);
    const std::size_t map_units = 8 * MapPagesOf(index).size();
    std::fill_n(_used.begin() + static_cast<std::ptrdiff_t>(index * kAMapBits), map_units, true);
  }
  std::size_t sections() const { return _used.size() / kAMapBits; }
  void Set(std::uint64_t offset, std::size_t size, bool used) {
    const std::size_t first = (offset - kFirstAMapOffset) / kUnit;
    const std::size_t last = (offset - kFirstAMapOffset + size + kUnit - 1) / kUnit;
    for (std::size_t u = first; u < last && u < _used.size(); ++u) _used[u] = used;
  }
  bool Used(std::size_t unit) const { return _used[unit]; }
  std::uint64_t FreeBytes() const {
    return kUnit * static_cast<std::uint64_t>(std::count(_used.begin(), _used.end(), false));
  }
  // The lowest start of `units` free units on the alignment, inside one section.
  std::uint64_t LowestFit(std::size_t size, std::size_t alignment) {
    const std::size_t units = (size + kUnit - 1) / kUnit;
    for (std::size_t s = 0;; ++s) {
      if (s == sections()) AddSection();
      for (std::size_t b = 0; b + units <= kAMapBits; b += alignment / kUnit) {
        const auto at = _used.begin() + static_cast<std::ptrdiff_t>(s * kAMapBits + b);
        if (std::none_of(at, at + static_cast<std::ptrdiff_t>(units), [](bool x) { return x; })) {
          return Start(s) + b * kUnit;
        }
      }
    }
  }
  Bytes AMap(std::size_t section, const Layout& layout) const {
    Bytes page(kPageSize, 0);
    for (std::size_t b = 0; b < kAMapBits; ++b) {
      if (_used[section * kAMapBits + b]) page[b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
    }
    SealPage(page, layout, static_cast<std::uint8_t>(PageType::kAllocationMap), Start(section), Start(section));
    return page;
  }
  std::uint8_t LongestRun(std::size_t section) const {
    std::size_t best = 0;
    std::size_t run = 0;
    for (std::size_t b = 0; b < kAMapBits; ++b) {
      run = _used[section * kAMapBits + b] ? 0 : run + 1;
      best = std::max(best, run);
    }
    return static_cast<std::uint8_t>(std::min<std::size_t>(best, 255));
  }

 private:
  std::vector<bool> _used;
};

void ExpectSame(const SpaceMap& map, const Model& model, const Layout& layout) {
  ASSERT_EQ(map.sections(), model.sections());
  EXPECT_EQ(map.free_bytes(), model.FreeBytes());
  for (std::size_t s = 0; s < model.sections(); ++s) {
    EXPECT_EQ(map.EncodeAMap(s), model.AMap(s, layout)) << "section " << s;
    for (std::size_t b = 0; b < kAMapBits; b += 61) {
      EXPECT_EQ(map.IsUsed(Start(s) + b * kUnit, kUnit), model.Used(s * kAMapBits + b)) << s << "/" << b;
    }
  }
}

// A step of a scenario: mark a range used or free, or allocate and check the place.
struct Op {
  enum Kind { kUse, kFree, kAllocate } kind;
  std::uint64_t offset;  // kUse, kFree
  std::size_t size;
  std::size_t alignment = 64;  // kAllocate
};

struct Scenario {
  const char* name;
  std::size_t sections;
  std::vector<Op> ops;
};

const std::size_t kWhole = kAMapCoverage;
const std::uint64_t kData1 = Start(1) + kPageSize;  // section 1 holds only its AMap

const Scenario kScenarios[] = {
    {"FreshSectionAllocatedInto", 2, {{Op::kAllocate, 0, 100}, {Op::kAllocate, 0, 8192, 512}, {Op::kAllocate, 0, 64}}},
    {"FullSectionFreedInPart",
     2,
     {{Op::kUse, Start(0), kWhole}, {Op::kUse, Start(1), kWhole}, {Op::kFree, kData1 + 4096, 700},
      {Op::kAllocate, 0, 640}, {Op::kAllocate, 0, 128}, {Op::kAllocate, 0, 64}}},
    {"FilledByAllocationsThenGrows", 1, {{Op::kAllocate, 0, 8192}, {Op::kUse, Start(0), kWhole - 8192},
                                         {Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 64}}},
    {"MixedBackToEmpty",
     2,
     {{Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 300}, {Op::kFree, Start(0) + 2 * kPageSize, kWhole},
      {Op::kAllocate, 0, 512, 512}}},
    {"MapPagesFreedLeaveTheCountOfAnEmptySection",
     2,
     {{Op::kFree, Start(1), kPageSize}, {Op::kUse, Start(1) + 8 * kPageSize, kPageSize}, {Op::kAllocate, 0, 64},
      {Op::kFree, Start(1), kPageSize}}},
    {"RangeAcrossTwoSections", 2, {{Op::kUse, Start(1) - 4096, 8192}, {Op::kFree, Start(1) - 1024, 2048}}},
    // Large blocks pass a section whose end holds too small a hole; small ones still fill it,
    // and a large one goes back there once space there is freed.
    {"HolesBehindLargeBlocksAreFoundAgain",
     1,
     {{Op::kUse, Start(0), kWhole - 6000}, {Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 8192},
      {Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 200}, {Op::kFree, Start(0) + 40960, 8192},
      {Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 8192}, {Op::kFree, Start(1) + 8192, 64},
      {Op::kAllocate, 0, 8192}, {Op::kAllocate, 0, 64}}},
};

class SpaceMapScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SpaceMapScenarioTest, FollowsTheModelAndSurvivesAFile) {
  const Layout& layout = kUnicodeLayout;
  SpaceMap map(layout);
  map.Reset(GetParam().sections);
  Model model(GetParam().sections);
  for (const Op& op : GetParam().ops) {
    if (op.kind == Op::kAllocate) {
      const std::uint64_t expected = model.LowestFit(op.size, op.alignment);
      const Result<std::uint64_t> got = map.Allocate(op.size, op.alignment, UINT64_MAX);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, expected);
      model.Set(expected, op.size, true);
    } else {
      (op.kind == Op::kUse ? map.MarkUsed(op.offset, op.size) : map.Free(op.offset, op.size));
      model.Set(op.offset, op.size, op.kind == Op::kUse);
    }
    ExpectSame(map, model, layout);
  }
  MemoryFile file{Bytes{}};
  ASSERT_TRUE(map.WriteDirty(file).ok());
  SpaceMap loaded(layout);
  ASSERT_TRUE(loaded.Load(file, map.end()).ok());
  ExpectSame(loaded, model, layout);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpaceMapScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Many random steps over a few sections: every answer and page stays the model's, while
// sections pass between all used, all free and mixed.
TEST(SpaceMapTest, RandomStepsFollowTheModel) {
  for (const Layout* layout : {&kUnicodeLayout, &kAnsiLayout}) {
    std::mt19937 rng(7);
    SpaceMap map(*layout);
    map.Reset(3);
    Model model(3);
    std::vector<std::pair<std::uint64_t, std::size_t>> placed;
    for (int step = 0; step < 400; ++step) {
      const unsigned pick = rng() % 10;
      if (pick < 5) {
        const std::size_t size = 1 + rng() % (pick == 0 ? 60000 : 8192);
        const std::size_t alignment = rng() % 2 ? 64 : 512;
        const std::uint64_t expected = model.LowestFit(size, alignment);
        const Result<std::uint64_t> got = map.Allocate(size, alignment, UINT64_MAX);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(*got, expected) << "step " << step;
        model.Set(expected, size, true);
        placed.emplace_back(expected, size);
      } else if (pick < 8 && !placed.empty()) {
        const std::size_t i = rng() % placed.size();
        map.Free(placed[i].first, placed[i].second);
        model.Set(placed[i].first, placed[i].second, false);
        placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // A whole section used or freed (but its map pages, or with them).
        const std::size_t s = rng() % map.sections();
        const bool use = rng() % 2;
        const std::uint64_t from = use || rng() % 4 == 0 ? Start(s) : Start(s) + kPageSize * MapPagesOf(s).size();
        const std::size_t size = static_cast<std::size_t>(Start(s + 1) - from);
        (use ? map.MarkUsed(from, size) : map.Free(from, size));
        model.Set(from, size, use);
        if (!use) {
          std::erase_if(placed, [&](const auto& p) { return p.first >= from && p.first < Start(s + 1); });
        }
      }
      if (step % 20 == 0) ExpectSame(map, model, *layout);
    }
    ExpectSame(map, model, *layout);
  }
}

// The FMap byte of each section is its longest free run as of the last write, for sections
// all used, all free and mixed; and reading the maps back gives the same pages.
TEST(SpaceMapTest, FreeMapAndLoadOfFullEmptyAndMixedSections) {
  const Layout& layout = kUnicodeLayout;
  constexpr std::size_t kSections = kFirstFMapSection + 3;
  SpaceMap map(layout);
  map.Reset(kSections);
  Model model(kSections);
  const auto set = [&](std::uint64_t offset, std::size_t size, bool used) {
    (used ? map.MarkUsed(offset, size) : map.Free(offset, size));
    model.Set(offset, size, used);
  };
  set(Start(0), kAMapCoverage * (kFirstFMapSection + 1), true);  // sections up to the FMap's full
  set(Start(kFirstFMapSection) + 8 * kPageSize, 64 * 100, false);  // a run of 100 in it
  set(Start(kFirstFMapSection + 1) + 4096, 64 * 10, true);         // mixed, long runs either side
  MemoryFile file{Bytes{}};
  ASSERT_TRUE(map.WriteDirty(file).ok());

  Bytes fmap(kPageSize, 0);
  for (std::size_t i = 0; i < 3; ++i) fmap[i] = model.LongestRun(kFirstFMapSection + i);
  EXPECT_EQ(fmap[0], 100);
  SealPage(fmap, layout, static_cast<std::uint8_t>(PageType::kFreeMap), FMapOffset(kFirstFMapSection),
           FMapOffset(kFirstFMapSection));
  EXPECT_EQ(map.EncodeFMap(kFirstFMapSection), fmap);

  SpaceMap loaded(layout);
  ASSERT_TRUE(loaded.Load(file, map.end()).ok());
  ExpectSame(loaded, model, layout);
  EXPECT_EQ(loaded.EncodeFMap(kFirstFMapSection), fmap);
  // What was loaded full takes no allocation; the mixed and empty ones do, lowest first.
  const Result<std::uint64_t> got = loaded.Allocate(64 * 100, 64, UINT64_MAX);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Start(kFirstFMapSection) + 8 * kPageSize);
}

// An AMap page with as many free units as an empty section, but other units used than its
// map pages, is read as it is.
TEST(SpaceMapTest, LoadKeepsAMixedPageWithTheCountOfAnEmptyOne) {
  const Layout& layout = kUnicodeLayout;
  SpaceMap map(layout);
  map.Reset(2);
  Model model(2);
  map.Free(Start(1), kPageSize);
  map.MarkUsed(Start(1) + 100 * kPageSize, kPageSize);
  model.Set(Start(1), kPageSize, false);
  model.Set(Start(1) + 100 * kPageSize, kPageSize, true);
  MemoryFile file{Bytes{}};
  ASSERT_TRUE(map.WriteDirty(file).ok());
  SpaceMap loaded(layout);
  ASSERT_TRUE(loaded.Load(file, map.end()).ok());
  ExpectSame(loaded, model, layout);
  EXPECT_FALSE(loaded.IsUsed(Start(1), 64));
  EXPECT_TRUE(loaded.IsUsed(Start(1) + 100 * kPageSize, kPageSize));
}

}  // namespace
}  // namespace pst
