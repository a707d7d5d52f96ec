// The node database on small files built by hand, in both formats: data trees, subnode
// trees, encodings, and the damage that only a hand-made file shows.
#include <gtest/gtest.h>

#include <numeric>

#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"
#include "tests/pst/ndb/pst_builder.h"

namespace pst {
namespace {

using test::PstBuilder;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on, and the sequence repeats
// after 256 bytes. Blocks made with different seeds start differently, so a comparison fails if
// two blocks are swapped.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The bytes move into a MemoryFile that the database then owns, so the result does not depend on
// the caller's buffer.
Result<std::unique_ptr<NodeDatabase>> OpenBytes(Bytes file) {
  return NodeDatabase::Open(std::make_unique<MemoryFile>(std::move(file)));
}

class BuiltFile : public ::testing::TestWithParam<Format> {};

TEST_P(BuiltFile, ReadsDataTreesAndSubnodes) {
  // The other tests use the builder's default, no encoding. Here the reads below must undo the
  // permutation to give back the plain bytes.
  PstBuilder b(GetParam(), Encoding::kPermute);
  const Bytes small = Pattern(300, 1);
  // Block a is filled to the format's limit while c and d are short, so block starts cannot be
  // worked out by dividing an offset by a fixed block size.
  const Bytes a = Pattern(b.layout().max_block_data(), 2), c = Pattern(1000, 3), d = Pattern(77, 4);
  const std::uint64_t small_bid = b.AddDataBlock(small);
  const std::uint64_t a_bid = b.AddDataBlock(a), c_bid = b.AddDataBlock(c), d_bid = b.AddDataBlock(d);
  const std::uint64_t x1 = b.AddXBlock({a_bid, c_bid}, static_cast<std::uint32_t>(a.size() + c.size()));
  const std::uint64_t x2 = b.AddXBlock({d_bid}, static_cast<std::uint32_t>(d.size()));
  // The last argument is the level: 2 makes a block that lists XBLOCKs instead of data blocks. Its
  // total covers all the data below it.
  const std::uint64_t xx =
      b.AddXBlock({x1, x2}, static_cast<std::uint32_t>(a.size() + c.size() + d.size()), 2);
  // A block's bid is known only once it is added, so the tree is built from the bottom up: inner,
  // then the leaves, then the index.
  const std::uint64_t inner = b.AddSubnodeLeaf({{0x41, small_bid, 0}});
  // An entry is nid, data bid, subnode bid. Both small_bid and x1 are also used by top-level
  // nodes, so the walk must accept blocks shared between nodes.
  const std::uint64_t leaf1 = b.AddSubnodeLeaf({{0x21, small_bid, 0}, {0x25, x1, inner}});
  const std::uint64_t leaf2 = b.AddSubnodeLeaf({{0x30, 0, 0}});
  // Each index entry carries the first nid of its leaf, here 0x21 and 0x30.
  const std::uint64_t index = b.AddSubnodeIndex({{0x21, leaf1}, {0x30, leaf2}});
  b.AddNode({0x21, small_bid, 0, 0});
  // Added before 0x61 on purpose: AllNodes must still return it last. It also names itself as its
  // parent.
  b.AddNode({0x122, xx, index, 0x122});
  b.AddNode({0x61, x1, 0, 0});

  auto db = OpenBytes(b.Build());
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ((*db)->format(), GetParam());

  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].nid, 0x21u);
  EXPECT_EQ((*all)[2].nid, 0x122u);
  EXPECT_EQ((*all)[2].parent_nid, 0x122u);

  auto n21 = (*db)->OpenNode(0x21);
  ASSERT_TRUE(n21.ok());
  EXPECT_EQ((*n21)->ReadAll().value(), small);

  auto root = (*db)->OpenNode(0x122);
  ASSERT_TRUE(root.ok());
  Bytes whole = a;
  whole.insert(whole.end(), c.begin(), c.end());
  whole.insert(whole.end(), d.begin(), d.end());
  EXPECT_EQ((*root)->DataSize().value(), whole.size());
  EXPECT_EQ((*root)->BlockCount().value(), 3u);
  EXPECT_EQ((*root)->ReadBlock(1).value(), c);
  EXPECT_EQ((*root)->ReadBlock(2).value(), d);
  // Three blocks have indexes 0 to 2, so an index equal to the count is an argument error, not an
  // empty block.
  EXPECT_EQ((*root)->ReadBlock(3).status().code(), Code::kInvalidArgument);
  EXPECT_EQ((*root)->ReadAll().value(), whole);
  // Ranges across block and XBLOCK boundaries, and past the end.
  for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 10}, {a.size() - 5, 10}, {a.size() + c.size() - 1, 3}, {whole.size() - 4, 100}, {whole.size(), 5}}) {
    auto got = (*root)->Read(offset, length);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // A read is cut at the end of the data: 100 bytes asked for 4 before the end give 4, and a
    // read starting exactly at the end succeeds with none.
    const std::size_t end = std::min(whole.size(), static_cast<std::size_t>(offset) + length);
    EXPECT_EQ(*got, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                          whole.begin() + static_cast<std::ptrdiff_t>(end)))
        << "offset " << offset;
  }

  // The ids come from both leaves, but only from this level: 0x41 lies under 0x25 and is not
  // listed.
  EXPECT_EQ((*root)->SubnodeIds().value(), (std::vector<Nid>{0x21, 0x25, 0x30}));
  auto sub = (*root)->OpenSubnode(0x25);
  ASSERT_TRUE(sub.ok());
  Bytes ac = a;
  ac.insert(ac.end(), c.begin(), c.end());
  EXPECT_EQ((*sub)->ReadAll().value(), ac);
  auto nested = (*sub)->OpenSubnode(0x41);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ((*nested)->ReadAll().value(), small);
  EXPECT_EQ((*root)->OpenSubnode(0x99).status().code(), Code::kNotFound);
  EXPECT_EQ((*db)->OpenNode(0x999).status().code(), Code::kNotFound);

  auto stats = WalkNodeDatabase(**db);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->nodes, 3u);
  // Three subnodes directly under 0x122, plus 0x41 nested in 0x25.
  EXPECT_EQ(stats->subnodes, 4u);
}

// A bid of 0 means there is no data or no subnode tree. Reads then succeed with nothing, but
// ReadBlock(0) still fails because there is no block 0.
TEST_P(BuiltFile, NodeWithoutDataOrSubnodes) {
  PstBuilder b(GetParam());
  b.AddNode({0x21, 0, 0, 0});
  auto db = OpenBytes(b.Build());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto node = (*db)->OpenNode(0x21);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->DataSize().value(), 0u);
  EXPECT_EQ((*node)->BlockCount().value(), 0u);
  EXPECT_TRUE((*node)->ReadAll().value().empty());
  EXPECT_TRUE((*node)->Read(0, 10).value().empty());
  EXPECT_EQ((*node)->ReadBlock(0).status().code(), Code::kInvalidArgument);
  EXPECT_TRUE((*node)->SubnodeIds().value().empty());
}

TEST_P(BuiltFile, AnsiAndUnicodeHeadersDecode) {
  PstBuilder b(GetParam());
  b.AddNode({0x21, b.AddDataBlock(Pattern(10, 0)), 0, 0});
  auto db = OpenBytes(b.Build());
  ASSERT_TRUE(db.ok()) << db.status().message();
  const Header& h = (*db)->header();
  EXPECT_EQ(h.version, GetParam() == Format::kAnsi ? 15 : 23);
  EXPECT_EQ(h.client_version, 19);
  EXPECT_EQ(h.nbt_root.ib, b.nbt_page_offset);
  EXPECT_EQ(h.bbt_root.ib, b.bbt_page_offset);
  EXPECT_EQ(h.next_bid, b.NextBid(false));
  EXPECT_EQ((*db)->encoding(), Encoding::kNone);
}

// One damaged hand-made file per case: what it breaks and what the error must say.
struct BuiltDamage {
  // Becomes part of the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  // Must hang the damage on node 0x21, because the test looks for that node in the error.
  void (*build)(PstBuilder& b);
  const char* message;  // a part of the error message
};

void XBlockTotalWrong(PstBuilder& b) {
  const auto d = b.AddDataBlock(Pattern(100, 0));
  b.AddNode({0x21, b.AddXBlock({d}, 99), 0, 0});
}
void XBlockClaimsTooMuch(PstBuilder& b) {
  const auto d = b.AddDataBlock(Pattern(100, 0));
  b.AddNode({0x21, b.AddXBlock({d}, 0xFFFFFF00u), 0, 0});
}
// The totals agree at 100, so the only fault is that a level 1 block lists another XBLOCK.
void XBlockListsXBlock(PstBuilder& b) {
  const auto d = b.AddDataBlock(Pattern(100, 0));
  const auto x = b.AddXBlock({d}, 100);
  b.AddNode({0x21, b.AddXBlock({x}, 100), 0, 0});
}
// The count field at offset 2 says 500, but only 4 bytes follow the 8-byte header.
void XBlockCountTooLarge(PstBuilder& b) {
  Bytes x(8 + 4, 0);
  x[0] = 1;
  x[1] = 1;
  test::StoreU16(x, 2, 500);
  b.AddNode({0x21, b.AddInternalBlock(x), 0, 0});
}
void XBlockWrongType(PstBuilder& b) {
  Bytes x(16, 0);
  x[0] = 7;
  x[1] = 1;
  b.AddNode({0x21, b.AddInternalBlock(x), 0, 0});
}
void XXBlockOverData(PstBuilder& b) {
  const auto d = b.AddDataBlock(Pattern(100, 0));
  b.AddNode({0x21, b.AddXBlock({d}, 100, 2), 0, 0});
}
// The total of 200 matches the block counted twice, so only the repeat can be reported.
void XXBlockRepeatsXBlock(PstBuilder& b) {
  const auto d = b.AddDataBlock(Pattern(100, 0));
  const auto x = b.AddXBlock({d}, 100);
  b.AddNode({0x21, b.AddXBlock({x, x}, 200, 2), 0, 0});
}
void MissingBlock(PstBuilder& b) { b.AddNode({0x21, 0x4000, 0, 0}); }
void SubnodeSelfLoop(PstBuilder& b) {
  // NextBid(true) foretells the bid of the next internal block. Adding another internal block
  // before the index would break the loop.
  const auto self = b.NextBid(true);
  b.AddNode({0x21, 0, b.AddSubnodeIndex({{0x21, self}}), 0});
}
// Here the entry's own subnode tree is the leaf that holds it, so descending would never end
// without a check.
void SubnodeCycle(PstBuilder& b) {
  const auto self = b.NextBid(true);
  b.AddNode({0x21, 0, b.AddSubnodeLeaf({{0x41, 0, self}}), 0});
}
void SubnodeOrder(PstBuilder& b) { b.AddNode({0x21, 0, b.AddSubnodeLeaf({{0x41, 0, 0}, {0x21, 0, 0}}), 0}); }
void SubnodeLevelWrong(PstBuilder& b) {
  const auto leaf = b.AddSubnodeLeaf({{0x41, 0, 0}});
  const auto mid = b.AddSubnodeIndex({{0x41, leaf}});
  b.AddNode({0x21, 0, b.AddSubnodeIndex({{0x41, mid}}), 0});  // cLevel 1 above cLevel 1
}
void SubnodeExternal(PstBuilder& b) { b.AddNode({0x21, 0, b.AddDataBlock(Pattern(10, 0)), 0}); }

class BuiltDamageTest : public ::testing::TestWithParam<std::tuple<Format, BuiltDamage>> {};

TEST_P(BuiltDamageTest, WalkGivesClearError) {
  const auto& [format, c] = GetParam();
  PstBuilder b(format);
  c.build(b);
  auto db = OpenBytes(b.Build());
  // Opening must succeed: the damage sits in blocks below the nodes, and it is the walk that has
  // to report it.
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto stats = WalkNodeDatabase(**db);
  ASSERT_FALSE(stats.ok()) << c.name;
  EXPECT_EQ(stats.status().code(), Code::kCorrupt) << stats.status().message();
  EXPECT_NE(stats.status().message().find(c.message), std::string::npos) << stats.status().message();
  EXPECT_NE(stats.status().message().find("node 0x21"), std::string::npos) << stats.status().message();
}

// Each message must fit both formats, since every case runs in each.
const BuiltDamage kBuiltDamage[] = {
    {"XBlockTotalWrong", XBlockTotalWrong, "lcbTotal 99"},
    {"XBlockClaimsTooMuch", XBlockClaimsTooMuch, "is more than 1 blocks can hold"},
    {"XBlockListsXBlock", XBlockListsXBlock, "an internal block, as data"},
    {"XBlockCountTooLarge", XBlockCountTooLarge, "cEnt 500 bids do not fit"},
    {"XBlockWrongType", XBlockWrongType, "btype is 0x7"},
    {"XXBlockOverData", XXBlockOverData, "which is not an XBLOCK"},
    {"XXBlockRepeatsXBlock", XXBlockRepeatsXBlock, "twice"},
    {"MissingBlock", MissingBlock, "bid 0x4000 is not in the block B-tree"},
    {"SubnodeSelfLoop", SubnodeSelfLoop, "reached twice"},
    {"SubnodeCycle", SubnodeCycle, "a cycle of subnodes"},
    {"SubnodeOrder", SubnodeOrder, "out of order"},
    {"SubnodeLevelWrong", SubnodeLevelWrong, "expected 0"},
    {"SubnodeExternal", SubnodeExternal, "not an internal block"},
};

INSTANTIATE_TEST_SUITE_P(Formats, BuiltFile, ::testing::Values(Format::kAnsi, Format::kUnicode),
                         [](const auto& info) { return info.param == Format::kAnsi ? "Ansi" : "Unicode"; });
INSTANTIATE_TEST_SUITE_P(Cases, BuiltDamageTest,
                         ::testing::Combine(::testing::Values(Format::kAnsi, Format::kUnicode),
                                            ::testing::ValuesIn(kBuiltDamage)),
                         [](const auto& info) {
                           // The std::string makes the + valid, as two C strings cannot be added.
                           // A name comes out as AnsiMissingBlock, for example.
                           return std::string(std::get<0>(info.param) == Format::kAnsi ? "Ansi" : "Unicode") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace pst
