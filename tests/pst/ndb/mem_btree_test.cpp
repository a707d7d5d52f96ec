// The writer's B-trees with a small bound on the pages they hold: random changes, flushes and
// reloads keep every entry (against a map), the pages held after a flush stay within the
// bound, no page place is both live and retired, and a page that cannot be read fails the
// change without changing the tree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/mem_btree.h"

namespace pst {
namespace {

using Model = std::map<std::uint64_t, TreeEntry>;

// Places pages one after another from 64 KB on, in `file`.
struct PagePlacer {
  std::uint64_t next_ib = 0x10000;
  std::uint64_t next_bid = 1;
  std::set<std::uint64_t> retired;
  MemBTree::Allocator Allocate() {
    return [this]() -> Result<Bref> {
      const Bref at{next_bid++, next_ib};
      next_ib += kPageSize;
      return at;
    };
  }
  std::function<void(const Bref&)> Retire() {
    return [this](const Bref& b) { EXPECT_TRUE(retired.insert(b.ib).second) << "retired twice: " << b.ib; };
  }
};

Model Contents(MemBTree& tree, std::set<std::uint64_t>* places = nullptr) {
  Model out;
  std::uint64_t last = 0;
  const Status s = tree.Walk(
      [&](const TreeEntry& e) {
        EXPECT_TRUE(out.empty() || e.key > last) << "keys out of order at " << e.key;
        last = e.key;
        out[e.key] = e;
      },
      [&](const Bref& b) {
        if (places) {
          EXPECT_TRUE(places->insert(b.ib).second) << "page place twice: " << b.ib;
        }
      });
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

void ExpectSame(const Model& got, const Model& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, e] : want) {
    const auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k;
    EXPECT_EQ(std::tie(it->second.a, it->second.b, it->second.c), std::tie(e.a, e.b, e.c)) << k;
  }
}

TreeEntry EntryFor(std::uint64_t key, std::uint64_t v, PageType type) {
  // Values that fit the stored fields in both formats: ids 4 bytes, cb and cRef 2 bytes each.
  v &= 0xFFFFFFF;
  if (type == PageType::kNodeBTree) return {key, v, (v * 3) & 0xFFFFFFF, v & 0xFFFFFFF};
  return {key, v, v & 0xFFFF, (v >> 3) & 0xFFFF};
}

class MemBTreeTest : public ::testing::TestWithParam<std::tuple<Format, PageType>> {};

TEST_P(MemBTreeTest, BoundedPagesKeepEveryChangeThroughFlushesAndReloads) {
  const auto [format, type] = GetParam();
  const Layout& layout = LayoutOf(format);
  MemoryFile file(Bytes{});
  constexpr std::size_t kBound = 6;
  MemBTree tree(file, layout, type, kBound);
  PagePlacer placer;
  Model model;
  std::mt19937_64 random(7);
  // Keys 4 apart (bids are even; keep 8-bit bids in range), some ascending runs (new blocks),
  // some random (lookups, refcount changes and deletes all over the tree).
  std::uint64_t next_key = 4;
  for (int round = 0; round < 30; ++round) {
    const std::size_t record_from = tree.LogSize();
    const bool undo = round % 5 == 4;
    if (undo) tree.StartRecording();
    Model before = model;
    for (int op = 0; op < 400; ++op) {
      const std::uint64_t r = random();
      if (r % 10 < 5) {
        const std::uint64_t key = next_key;
        next_key += 4;
        const TreeEntry e = EntryFor(key, r >> 8, type);
        ASSERT_TRUE(tree.Put(e).ok());
        model[key] = e;
      } else if (!model.empty()) {
        auto it = model.lower_bound((r >> 4) % next_key);
        if (it == model.end()) it = model.begin();
        const std::uint64_t key = it->first;
        if (r % 10 < 7) {
          auto found = tree.Find(key);
          ASSERT_TRUE(found.ok());
          ASSERT_NE(*found, nullptr) << key;
          EXPECT_EQ((*found)->a, it->second.a);
        } else if (r % 10 < 8) {
          auto m = tree.FindMutable(key);
          ASSERT_TRUE(m.ok());
          ASSERT_NE(*m, nullptr);
          (*m)->c = ((*m)->c + 1) & 0xFFFF;
          it->second.c = (*m)->c;
        } else {
          auto erased = tree.Erase(key);
          ASSERT_TRUE(erased.ok());
          EXPECT_TRUE(*erased);
          model.erase(it);
        }
      }
    }
    auto missing = tree.Find(next_key + 4);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, nullptr);
    if (undo) {
      ASSERT_TRUE(tree.UndoTo(record_from).ok());
      tree.StopRecording();
      model = before;
    }
    ExpectSame(Contents(tree), model);
    ASSERT_TRUE(tree.Flush(file, placer.Allocate(), placer.Retire()).ok());
    EXPECT_LE(tree.held_pages(), kBound) << "round " << round;
    // Live pages are distinct and none of them was retired.
    std::set<std::uint64_t> places;
    ExpectSame(Contents(tree, &places), model);
    for (const std::uint64_t ib : places) EXPECT_EQ(placer.retired.count(ib), 0u) << ib;
    if (round % 7 == 6) {
      MemBTree reloaded(file, layout, type, kBound);
      ASSERT_TRUE(reloaded.Load(tree.root()).ok());
      ExpectSame(Contents(reloaded), model);
      tree = std::move(reloaded);
    }
  }
  EXPECT_GT(model.size(), 2000u);  // several levels of pages
}

// Lookups in key order (each near the one before, as the blocks of one node are looked up)
// and jumps across the tree, of keys present and absent, before and past every key, answer
// as the map does: on a tree read from the file, after changes that split and merge its
// pages, and after pages were dropped.
TEST_P(MemBTreeTest, NearbyAndFarLookupsAnswerAsTheMapThroughChangesAndDroppedPages) {
  const auto [format, type] = GetParam();
  const Layout& layout = LayoutOf(format);
  MemoryFile file(Bytes{});
  MemBTree tree(file, layout, type);
  PagePlacer placer;
  Model written;
  for (std::uint64_t key = 8; key <= 8 * 3000; key += 8) {
    const TreeEntry e = EntryFor(key, key * 5, type);
    ASSERT_TRUE(tree.Put(e).ok());
    written[key] = e;
  }
  ASSERT_TRUE(tree.Flush(file, placer.Allocate(), placer.Retire()).ok());
  // Every page held, then (bound 4) pages dropped between lookups.
  for (const std::size_t bound : {std::size_t{4096}, std::size_t{4}}) {
    Model model = written;
    PagePlacer pages = placer;  // each pass changes the tree as written
    MemBTree loaded(file, layout, type, bound);
    ASSERT_TRUE(loaded.Load(tree.root()).ok());
    std::mt19937_64 random(11);
    const auto expect_find = [&](std::uint64_t key) {
      auto found = loaded.Find(key);
      ASSERT_TRUE(found.ok()) << key;
      const auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(*found, nullptr) << key;
      } else {
        ASSERT_NE(*found, nullptr) << key;
        EXPECT_EQ((*found)->a, it->second.a) << key;
      }
    };
    for (int round = 0; round < 4; ++round) {
      expect_find(0);
      for (std::uint64_t key = 4; key <= 8 * 3000 + 12; key += 4) {
        expect_find(key);  // present (multiples of 8) and absent ones between them
        if (key % 400 == 0) expect_find(random() % (8 * 3000 + 16));
      }
      expect_find(UINT64_MAX);
      // Changes between lookups: splits (new keys inside full leaves), merges (erased runs).
      const std::uint64_t at = (random() % 2500) * 8;
      for (std::uint64_t key = at + 4; key < at + 8 * 100; key += 8) {
        const TreeEntry e = EntryFor(key, key, type);
        ASSERT_TRUE(loaded.Put(e).ok());
        model[key] = e;
        for (std::uint64_t k = at; k < at + 8 * 100; k += 4) expect_find(k);
      }
      const std::uint64_t from = (random() % 2500) * 8;
      for (std::uint64_t key = from; key < from + 8 * 200; key += 4) {
        auto erased = loaded.Erase(key);
        ASSERT_TRUE(erased.ok());
        EXPECT_EQ(*erased, model.erase(key) == 1) << key;
        expect_find(key + 4);
        expect_find(from + 8 * 200);
      }
      ASSERT_TRUE(loaded.Flush(file, pages.Allocate(), pages.Retire()).ok());
    }
    ExpectSame(Contents(loaded), model);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, MemBTreeTest,
                         ::testing::Combine(::testing::Values(Format::kUnicode, Format::kAnsi),
                                            ::testing::Values(PageType::kNodeBTree, PageType::kBlockBTree)));

TEST(MemBTreeRead, APageThatCannotBeReadFailsTheChangeAndLeavesTheTree) {
  const Layout& layout = LayoutOf(Format::kUnicode);
  MemoryFile file(Bytes{});
  MemBTree tree(file, layout, PageType::kBlockBTree, 4);
  PagePlacer placer;
  Model model;
  for (std::uint64_t k = 4; k < 4 * 2000; k += 4) {
    model[k] = EntryFor(k, k, PageType::kBlockBTree);
    ASSERT_TRUE(tree.Put(model[k]).ok());
  }
  ASSERT_TRUE(tree.Flush(file, placer.Allocate(), placer.Retire()).ok());
  // Read 1 is the root; read 2, the first page below it a change needs, fails.
  FaultInjectingFile failing(std::make_unique<MemoryFile>(file.data()), 2, /*sticky=*/false);
  MemBTree reopened(failing, layout, PageType::kBlockBTree, 4);
  ASSERT_TRUE(reopened.Load(tree.root()).ok());
  const TreeEntry added = EntryFor(2, 9, PageType::kBlockBTree);
  EXPECT_EQ(reopened.Put(added).code(), Code::kIoError);
  EXPECT_FALSE(reopened.dirty());
  ASSERT_TRUE(reopened.Put(added).ok());
  model[2] = added;
  ExpectSame(Contents(reopened), model);
}

}  // namespace
}  // namespace pst
