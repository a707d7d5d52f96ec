// Writing node databases: new files in both formats and encodings, data of every tree shape,
// nested subnodes, deletes and reference counts, reuse of freed space, existing files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>
#include <tuple>

#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/walk.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

// Byte i is seed + i * 7 + i / 251, cut to eight bits, so Pattern(3, 11) is 11, 18, 25. Different
// seeds give different bytes at equal positions. The i / 251 term breaks the 256-byte period that
// i * 7 alone would have, so data put back together in the wrong order is likely to compare
// unequal.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// Joins both lists of a report into the text shown with a failed expectation; an empty report
// gives an empty string.
std::string Problems(const CheckReport& r) {
  std::string all;
  for (const auto& p : r.problems) all += "problem: " + p + "\n";
  for (const auto& n : r.notes) all += "note: " + n + "\n";
  return all;
}

// Fails the test unless the file passes the check. The only note allowed is the space the
// last commit freed: the maps on disk free it with the next commit.
void ExpectClean(const std::filesystem::path& path) {
  const CheckReport r = CheckNodeDatabaseFile(path);
  bool only_freed_space = true;
  // One note of another kind clears the flag for good; with no notes it stays true.
  for (const auto& n : r.notes) only_freed_space &= n.find("marked used but nothing references") != std::string::npos;
  EXPECT_TRUE(r.problems.empty() && only_freed_space) << Problems(r);
}

// Opens nid and then goes down one subnode for each entry of path, so {0x8025, 0x671} reads the
// subnode 0x671 of the subnode 0x8025. A failure is recorded as non-fatal and gives empty bytes,
// so the caller goes on and the test still fails even where empty data was expected.
Bytes ReadAllOf(NodeDatabase& db, Nid nid, std::initializer_list<Nid> path = {}) {
  auto node = db.OpenNode(nid);
  EXPECT_TRUE(node.ok()) << node.status().message();
  if (!node.ok()) return {};
  std::unique_ptr<Node> n = std::move(*node);
  for (const Nid sub : path) {
    auto next = n->OpenSubnode(sub);
    EXPECT_TRUE(next.ok()) << next.status().message();
    if (!next.ok()) return {};
    // The assignment destroys the parent while its subnode stays in use, so a subnode has to work
    // without the node it was opened from.
    n = std::move(*next);
  }
  auto all = n->ReadAll();
  EXPECT_TRUE(all.ok()) << all.status().message();
  return all.ok() ? *all : Bytes{};
}

// Runs its tests for the four pairs of format and encoding listed at the instantiation below. A
// test works either on _path or on a file in memory that it hands to the writer.
class WriterTest : public ::testing::TestWithParam<std::tuple<Format, Encoding>> {
 protected:
  // Create refuses a path that already exists, so the directory must not hold a new.pst from an
  // earlier test.
  void SetUp() override { _path = quarvel::test::Home() / "new.pst"; }
  Format format() const { return std::get<0>(GetParam()); }
  Encoding encoding() const { return std::get<1>(GetParam()); }
  std::filesystem::path _path;
};

TEST_P(WriterTest, NewFileHasHeaderMapsAndEmptyTrees) {
  {
    // The inner scope closes the writer without a Commit: Create alone has to leave a complete
    // file on disk.
    auto w = NodeWriter::Create(_path, format(), encoding());
    ASSERT_TRUE(w.ok()) << w.status().message();
  }
  auto db = NodeDatabase::Open(_path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  const Header& h = (*db)->header();
  EXPECT_EQ(h.version, format() == Format::kUnicode ? 23 : 14);
  EXPECT_EQ(h.encoding, encoding());
  // One map section: the map sits at 0x4400 (17408) and the file ends 253952 bytes after it, at
  // 271360. The first map is therefore the last one too, as amap_last shows below.
  EXPECT_EQ(h.file_eof, 0x4400u + 253952u);
  EXPECT_EQ(h.file_eof, std::filesystem::file_size(_path));
  EXPECT_EQ(h.amap_last, 0x4400u);
  EXPECT_EQ(h.amap_valid, 2);
  EXPECT_EQ(h.next_nids[static_cast<int>(NidType::kNormalMessage)], 0x10000u);
  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  ExpectClean(_path);
  // The file made above is still there, and a second Create must refuse it instead of overwriting
  // it.
  EXPECT_EQ(NodeWriter::Create(_path, format(), encoding()).status().code(), Code::kInvalidArgument);
}

TEST_P(WriterTest, DataOfEverySizeAndNestedSubnodesSurviveReopening) {
  auto w = NodeWriter::Create(_path, format(), encoding());
  ASSERT_TRUE(w.ok()) << w.status().message();
  NodeWriter& writer = **w;
  const std::size_t max = writer.MaxBlockData();
  // A block takes at most 8192 bytes on disk with its trailer, which is 16 bytes in Unicode files
  // and 12 in ANSI files.
  EXPECT_EQ(max, format() == Format::kUnicode ? 8176u : 8180u);
  // The edges of the tree shapes: no data, one byte, one full block, one byte too many for a
  // single block, and just over 1 MiB. The last is 1048581 bytes, which makes 129 blocks in either
  // format.
  const std::vector<std::size_t> sizes{0, 1, max, max + 1, (1 << 20) + 5};
  std::vector<Nid> nids;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto nid = writer.NewNid(NidType::kNormalMessage);
    ASSERT_TRUE(nid.ok());
    nids.push_back(*nid);
    ASSERT_TRUE(writer.PutStream(*nid, {}, Pattern(sizes[i], static_cast<std::uint8_t>(i)), 0x122).ok());
  }
  // Heap-style blocks of their own sizes, and subnodes two deep.
  const std::vector<Bytes> heap{Pattern(100, 9), Pattern(max, 10), Pattern(3, 11)};
  // PutData keeps the block boundaries it is given, even a short block in front of a full one,
  // where PutStream cuts the data itself. The reads after reopening therefore check the count and
  // each block alone, not just the joined bytes.
  ASSERT_TRUE(writer.PutData(0x21, {}, heap).ok());
  const Nid attach[] = {0x8025};
  const Nid embedded[] = {0x8025, 0x671};
  // The subnode 0x8025 has to exist before 0x671 can be put beneath it, so these two calls can't
  // be swapped.
  ASSERT_TRUE(writer.PutStream(0x21, attach, Pattern(5000, 12)).ok());
  ASSERT_TRUE(writer.PutStream(0x21, embedded, Pattern(max + 7, 13)).ok());
  // Reads see what is not committed yet.
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x8025, 0x671}), Pattern(max + 7, 13));
  ASSERT_TRUE(writer.Commit().ok());
  // Closes the writer, so that what follows reads the committed file and nothing the writer still
  // holds in memory.
  w->reset();

  auto db = NodeDatabase::Open(_path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(ReadAllOf(**db, nids[i]), Pattern(sizes[i], static_cast<std::uint8_t>(i))) << sizes[i];
    // The parent given to PutStream is stored with the node's entry and has to survive reopening
    // as well.
    EXPECT_EQ((*db)->FindNode(nids[i])->parent_nid, 0x122u);
  }
  auto heap_node = (*db)->OpenNode(0x21);
  ASSERT_TRUE(heap_node.ok());
  ASSERT_EQ(*(*heap_node)->BlockCount(), 3u);
  for (std::size_t i = 0; i < heap.size(); ++i) EXPECT_EQ(*(*heap_node)->ReadBlock(i), heap[i]);
  EXPECT_EQ(ReadAllOf(**db, 0x21, {0x8025}), Pattern(5000, 12));
  EXPECT_EQ(ReadAllOf(**db, 0x21, {0x8025, 0x671}), Pattern(max + 7, 13));
  EXPECT_TRUE(WalkNodeDatabase(**db).ok());
  ExpectClean(_path);
}

TEST_P(WriterTest, DeletesAndSharedBlocksKeepReferenceCountsRight) {
  auto w = NodeWriter::Create(_path, format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  const Nid a[] = {0x41};
  // A path from the node down: 0x61 lies inside 0x41, while 0x81 below is a sibling of 0x41.
  const Nid ab[] = {0x41, 0x61};
  const Nid c[] = {0x81};
  ASSERT_TRUE(writer.PutStream(0x24, {}, Pattern(3 * writer.MaxBlockData(), 1)).ok());
  ASSERT_TRUE(writer.PutStream(0x24, a, Pattern(10, 2)).ok());
  ASSERT_TRUE(writer.PutStream(0x24, ab, Pattern(20, 3)).ok());
  ASSERT_TRUE(writer.PutStream(0x24, c, Pattern(30, 4)).ok());
  ASSERT_TRUE(writer.PutStream(0x44, {}, Pattern(40, 5)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // Kept to show later that changes to the subnodes alone leave the node's own data tree in place.
  const std::uint64_t data_bid = writer.FindNode(0x24)->data_bid;
  // The data tree stays while the subnodes change; the kept subnodes' blocks are shared by the
  // old and the new subnode trees until the commit.
  ASSERT_TRUE(writer.PutStream(0x24, c, Pattern(31, 6)).ok());
  // Removes 0x61 from inside 0x41; 0x41 itself and its ten bytes have to stay.
  ASSERT_TRUE(writer.Delete(0x24, ab).ok());
  // The first delete already shows before the commit, so a repeat finds nothing. A node that never
  // existed gives the same code.
  EXPECT_EQ(writer.Delete(0x24, ab).code(), Code::kNotFound);
  EXPECT_EQ(writer.Delete(0x99, {}).code(), Code::kNotFound);
  ASSERT_TRUE(writer.Delete(0x44, {}).ok());
  ASSERT_TRUE(writer.Commit().ok());
  EXPECT_EQ(writer.FindNode(0x24)->data_bid, data_bid);
  EXPECT_EQ(writer.FindNode(0x44).status().code(), Code::kNotFound);
  w->reset();
  ExpectClean(_path);
  auto db = NodeDatabase::Open(_path);
  ASSERT_TRUE(db.ok());
  // The block size comes from the layout here because the writer was already destroyed.
  EXPECT_EQ(ReadAllOf(**db, 0x24), Pattern(3 * LayoutOf(format()).max_block_data(), 1));
  EXPECT_EQ(ReadAllOf(**db, 0x24, {0x41}), Pattern(10, 2));
  EXPECT_EQ(ReadAllOf(**db, 0x24, {0x81}), Pattern(31, 6));
  auto sub = (*db)->OpenNode(0x24).value()->OpenSubnode(0x41);
  ASSERT_TRUE(sub.ok());
  // With its one subnode deleted, 0x41 still opens and lists no subnodes.
  EXPECT_TRUE((*sub)->SubnodeIds()->empty());
}

// Counts the bytes written through it.
class CountingFile : public MemoryFile {
 public:
  CountingFile() : MemoryFile(Bytes{}) {}
  // Adds up the bytes handed over, not the calls. A range written twice counts twice.
  Status Write(std::uint64_t offset, const Bytes& data) override {
    written += data.size();
    return MemoryFile::Write(offset, data);
  }
  std::uint64_t written = 0;
};

TEST_P(WriterTest, RewritingAStreamWritesOnlyTheBlocksThatChanged) {
  auto file = std::make_unique<CountingFile>();
  // The writer takes ownership of the file, so this plain pointer is good only while w is alive.
  CountingFile* counting = file.get();
  auto w = NodeWriter::Create(std::move(file), format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  const Nid sub[] = {0x41};
  Bytes stream = Pattern(1 << 20, 1);
  ASSERT_TRUE(writer.PutStream(0x21, sub, stream).ok());
  ASSERT_TRUE(writer.PutStream(0x22, {}, stream).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // Read after the commit, as the reference for the unchanged rewrite below.
  const std::uint64_t data_bid = writer.FindNode(0x22)->data_bid;
  const std::uint64_t before = counting->written;
  ASSERT_TRUE(writer.PutStream(0x22, {}, stream).ok());  // unchanged: the same tree
  EXPECT_EQ(writer.FindNode(0x22)->data_bid, data_bid);
  // Flips one byte in the middle. At 8176 or 8180 bytes per block it falls in block 61, so one
  // block out of 129 differs.
  stream[500000] ^= 0xFF;
  ASSERT_TRUE(writer.PutStream(0x21, sub, stream).ok());
  // The first 100 bytes don't include the flipped one; this covers a stream that shrinks from many
  // blocks to a single one.
  ASSERT_TRUE(writer.PutStream(0x22, {}, Bytes(stream.begin(), stream.begin() + 100)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // 65536 bytes leave room for the changed blocks and what a commit writes around them, but not
  // for a second copy of the 1048576-byte stream.
  EXPECT_LT(counting->written - before, 64u << 10);
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x41}), stream);
  EXPECT_EQ(ReadAllOf(writer, 0x22), Bytes(stream.begin(), stream.begin() + 100));
  const CheckReport r = CheckNodeDatabase(*counting);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
  // Notes of other kinds are accepted here; one that mentions cRef would mean that a block's
  // reference count doesn't match its uses.
  for (const auto& n : r.notes) EXPECT_EQ(n.find("cRef"), std::string::npos) << n;
}

// Joins the first count blocks; count must not be larger than the number of blocks.
Bytes Joined(const std::vector<Bytes>& blocks, std::size_t count) {
  Bytes all;
  for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), blocks[i].begin(), blocks[i].end());
  return all;
}

// Keeping blocks of a node's data: the writer's own way (which writes only the blocks given)
// and the interface's default (which reads the kept ones) give the same data.
TEST_P(WriterTest, PutDataKeepingReplacesAppendsAndDropsBlocksAndKeepsTheRest) {
  auto file = std::make_unique<CountingFile>();
  CountingFile* counting = file.get();
  auto w = NodeWriter::Create(std::move(file), format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  const std::size_t max = writer.MaxBlockData();
  const Nid sub[] = {0x41};
  std::vector<Bytes> blocks;
  // Five full blocks and a last one of 100 bytes, so that the last block has room to grow.
  for (std::uint8_t i = 0; i < 6; ++i) blocks.push_back(Pattern(i == 5 ? 100 : max, i));
  ASSERT_TRUE(writer.PutData(0x21, sub, blocks).ok());
  ASSERT_TRUE(writer.PutData(0x22, {}, blocks).ok());
  ASSERT_TRUE(writer.Commit().ok());
  std::vector<std::uint32_t> sizes(5, static_cast<std::uint32_t>(max));
  sizes.push_back(100);
  EXPECT_EQ(writer.DataBlockSizes(0x21, sub).value(), sizes);
  // The qualified name turns off virtual dispatch and runs the default of NodeWriter on the same
  // object. The calls to PutDataKeeping below use it the same way.
  EXPECT_EQ(writer.NodeWriter::DataBlockSizes(0x22, {}).value(), sizes);
  EXPECT_EQ(writer.DataBlockSizes(0x23, {}).status().code(), Code::kNotFound);
  // Node 0x21 exists because of its subnode but has no data of its own: that gives an empty list,
  // whereas the missing node 0x23 gives kNotFound.
  EXPECT_EQ(writer.DataBlockSizes(0x21, {}).value(), std::vector<std::uint32_t>{});

  // Block 1 replaced, the short last block grown, one block appended.
  std::vector<Bytes> expected = blocks;
  expected[1] = Pattern(max, 41);
  expected[5] = Pattern(max, 45);
  expected.push_back(Pattern(7, 46));
  const auto change = [&] {
    // An entry without a value keeps the current block at that index. Here 0, 2, 3 and 4 are kept,
    // 1 and 5 are replaced, and 6 lies one past the current six blocks, so it is appended.
    std::vector<std::optional<Bytes>> c(7);
    for (const std::size_t i : {1, 5, 6}) c[i] = expected[i];
    return c;
  };
  // Measured up to the put and not over the Commit. The given blocks come to 2 * max + 7 bytes,
  // which leaves a little under 2 * max for the two blocks of bookkeeping.
  const std::uint64_t before = counting->written;
  ASSERT_TRUE(writer.PutDataKeeping(0x21, sub, change()).ok());
  EXPECT_LT(counting->written - before, 4 * max);  // three blocks, the XBLOCK, the subnode block
  ASSERT_TRUE(writer.NodeWriter::PutDataKeeping(0x22, {}, change()).ok());
  // Read once before and once after the commit: the kept blocks must be reachable in both states.
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x41}), Joined(expected, 7));
  ASSERT_TRUE(writer.Commit().ok());
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x41}), Joined(expected, 7));
  EXPECT_EQ(ReadAllOf(writer, 0x22), Joined(expected, 7));
  // Block 5 is now full and the new block 6 holds 7 bytes, so the list is six times max and then
  // 7.
  sizes[5] = static_cast<std::uint32_t>(max);
  sizes.push_back(7);
  EXPECT_EQ(writer.DataBlockSizes(0x21, sub).value(), sizes);

  // A kept block past the current ones is refused and changes nothing.
  EXPECT_EQ(writer.PutDataKeeping(0x21, sub, std::vector<std::optional<Bytes>>(8)).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer.NodeWriter::PutDataKeeping(0x22, {}, std::vector<std::optional<Bytes>>(8)).code(),
            Code::kInvalidArgument);
  // Keeping the first two drops the rest; keeping one leaves a single block, no XBLOCK.
  ASSERT_TRUE(writer.PutDataKeeping(0x21, sub, std::vector<std::optional<Bytes>>(2)).ok());
  ASSERT_TRUE(writer.PutDataKeeping(0x22, {}, std::vector<std::optional<Bytes>>(1)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x41}), Joined(expected, 2));
  EXPECT_EQ(ReadAllOf(writer, 0x22), Joined(expected, 1));
  // Bit 1 of a block id marks an internal block. With the bit clear, the node points straight at
  // its data block.
  EXPECT_EQ(writer.FindNode(0x22)->data_bid & 2, 0u);
  ASSERT_TRUE(writer.Commit().ok());
  const CheckReport r = CheckNodeDatabase(*counting);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
  for (const auto& n : r.notes) EXPECT_EQ(n.find("cRef"), std::string::npos) << n;
}

// Counts the reads through it.
class ReadCountingFile : public MemoryFile {
 public:
  explicit ReadCountingFile(Bytes image) : MemoryFile(std::move(image)) {}
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    ++reads;
    // Counts what was asked for, which at the end of the file can be more than what comes back.
    bytes += n;
    return MemoryFile::Read(offset, n);
  }
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
};

// Opening for writing reads the header, the roots and the map pages it checks; the used space
// is found from the whole trees only before the first change, which then writes nothing over
// data of the file.
TEST_P(WriterTest, OpeningForWritingReadsTheTreesOnlyBeforeTheFirstChange) {
  Bytes image;
  {
    auto file = std::make_unique<MemoryFile>(Bytes{});
    MemoryFile* raw = file.get();
    auto w = NodeWriter::Create(std::move(file), format(), encoding());
    ASSERT_TRUE(w.ok());
    // Nodes and blocks added in id order fill their pages whole: 2000 make over 100 pages.
    for (Nid i = 0; i < 2000; ++i) ASSERT_TRUE((*w)->PutStream(0x41 + 32 * i, {}, Pattern(100, static_cast<std::uint8_t>(i))).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    // Copied while the writer is alive, because raw points into a file that goes away with it.
    image = raw->data();
  }
  auto file = std::make_unique<ReadCountingFile>(image);
  ReadCountingFile* counting = file.get();
  auto w = NodeWriter::OpenForWriting(std::move(file));
  ASSERT_TRUE(w.ok()) << w.status().message();
  NodeWriter& writer = **w;
  EXPECT_LT(counting->reads, 20u);  // the trees hold over 100 pages
  // One lookup needs a path down the trees and not the trees as a whole, so the limit on reads
  // below still holds after it.
  EXPECT_EQ(ReadAllOf(writer, 0x41 + 32 * 500), Pattern(100, static_cast<std::uint8_t>(500)));
  ASSERT_TRUE(writer.Commit().ok());  // nothing changed: nothing to find
  EXPECT_LT(counting->reads, 40u);
  // Pages are read through the read-ahead, so the trees' walk shows in the bytes read (the
  // trees hold over 100 pages), not in the count of reads.
  constexpr std::uint64_t kTreeBytes = 100 * kPageSize;
  EXPECT_LT(counting->bytes, kTreeBytes);
  // Taken before the first change, so that the difference below covers the walk which that change
  // sets off.
  const std::uint64_t before = counting->bytes;
  ASSERT_TRUE(writer.Delete(0x41, {}).ok());  // the first change: it frees space, then others use space
  // These ids follow the last one in the image, and together they need 150000 bytes of space,
  // which must not come from blocks still in use.
  for (Nid i = 0; i < 50; ++i) ASSERT_TRUE(writer.PutStream(0x41 + 32 * (2000 + i), {}, Pattern(3000, 7)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // A lower bound this time: if fewer bytes were read than the trees hold, the used space was not
  // found from the whole trees.
  EXPECT_GT(counting->bytes - before, kTreeBytes);
  const CheckReport r = CheckNodeDatabase(*counting);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
  // A sample of the old nodes, to show that the new data did not land on theirs. It starts at 1
  // because node 0 of the series, 0x41, was deleted.
  for (Nid i = 1; i < 1000; i += 37) {
    EXPECT_EQ(ReadAllOf(writer, 0x41 + 32 * i), Pattern(100, static_cast<std::uint8_t>(i))) << i;
  }
}

TEST_P(WriterTest, NodesOpenedInATransactionKeepReadingUntilCommit) {
  auto w = NodeWriter::Create(std::make_unique<MemoryFile>(Bytes{}), format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(3000, 1)).ok());
  // This node object stays open through all the rewrites below and must go on giving the first
  // version.
  auto opened = writer.OpenNode(0x21);
  ASSERT_TRUE(opened.ok());
  // Rewrites that drop the blocks and pages the opened node reads.
  for (int i = 2; i < 40; ++i) {
    ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(3000, static_cast<std::uint8_t>(i))).ok());
    // New nodes ask for space as well, so a block dropped by the rewrite and handed out too early
    // would be overwritten and show up in the read below.
    ASSERT_TRUE(writer.PutStream(0x41 + 32 * i, {}, Pattern(3000, 0)).ok());
    ASSERT_TRUE(writer.OpenNode(0x21).ok());
  }
  EXPECT_EQ((*opened)->ReadAll().value(), Pattern(3000, 1));
  // The last round of the loop has i = 39; a fresh open sees that version while the old object
  // still reads seed 1.
  EXPECT_EQ(ReadAllOf(writer, 0x21), Pattern(3000, 39));
  ASSERT_TRUE(writer.Commit().ok());
}

TEST_P(WriterTest, RollbackDropsChangesAndKeepsFreedSpaceFree) {
  auto w = NodeWriter::Create(_path, format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(100, 1)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // A second committed version leaves the space of the first one free before the transaction that
  // is rolled back.
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(100, 2)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(100, 3)).ok());
  ASSERT_TRUE(writer.PutStream(0x41, {}, Pattern(100, 3)).ok());
  const Nid nid = writer.NewNid(NidType::kNormalFolder).value();
  ASSERT_TRUE(writer.Rollback().ok());
  EXPECT_EQ(ReadAllOf(writer, 0x21), Pattern(100, 2));
  EXPECT_EQ(writer.FindNode(0x41).status().code(), Code::kNotFound);
  // The rollback doesn't hand an id out again: one given before it may still be in the caller's
  // hands.
  EXPECT_NE(writer.NewNid(NidType::kNormalFolder).value(), nid);
  // A new change after the rollback must start from the last committed state and leave a file that
  // passes the check.
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(100, 4)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  ASSERT_TRUE(writer.Commit().ok());  // nothing changed
  w->reset();
  ExpectClean(_path);
  auto db = NodeDatabase::Open(_path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(ReadAllOf(**db, 0x21), Pattern(100, 4));
}

TEST_P(WriterTest, RefusesBadArguments) {
  auto w = NodeWriter::Create(_path, format(), encoding());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  // One byte more than a block can hold. PutData doesn't split blocks, so it has to refuse.
  EXPECT_EQ(writer.PutData(0x21, {}, {Bytes(writer.MaxBlockData() + 1)}).code(), Code::kInvalidArgument);
  EXPECT_EQ(writer.PutData(0, {}, {}).code(), Code::kInvalidArgument);
  const Nid deep[] = {0x41, 0x61};
  // A path of one entry may create its top node, as other tests here do, but a missing node in the
  // middle of a path is not made up: 0x41 doesn't exist, so 0x61 has no place to go.
  EXPECT_EQ(writer.PutStream(0x21, deep, Pattern(5, 1)).code(), Code::kNotFound);
  // The refused calls must leave nothing behind that would spoil the commit or the file.
  ASSERT_TRUE(writer.Commit().ok());
  w->reset();
  ExpectClean(_path);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndEncodings, WriterTest,
                         ::testing::Combine(::testing::Values(Format::kUnicode, Format::kAnsi),
                                            ::testing::Values(Encoding::kPermute, Encoding::kNone)));

// For tests where the encoding makes no difference to the point; Create is called with its default
// for it.
class WriterFormatTest : public ::testing::TestWithParam<Format> {};

TEST_P(WriterFormatTest, ManyNodesSplitAndMergeBTreePages) {
  const auto path = quarvel::test::Home() / "many.pst";
  auto w = NodeWriter::Create(path, GetParam());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  constexpr int kNodes = 1200;
  // Subnodes enough for a two-level subnode tree.
  const Layout& layout = LayoutOf(GetParam());
  // Twenty more entries than one leaf block holds, which forces an index block above the leaves.
  // In Unicode files that is (8176 - 8) / 24 = 340 for the leaf and 360 subnodes in all.
  const int subnodes = static_cast<int>((layout.max_block_data() - layout.slblock_header_size) / layout.slentry_size) + 20;
  for (int i = 0; i < subnodes; ++i) {
    const Nid sub[] = {MakeNid(NidType::kAttachment, static_cast<std::uint32_t>(i + 1))};
    ASSERT_TRUE(writer.PutStream(0x21, sub, Pattern(4, static_cast<std::uint8_t>(i))).ok());
  }
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(writer.PutStream(MakeNid(NidType::kNormalMessage, static_cast<std::uint32_t>(i + 1)), {},
                                 Pattern(8, static_cast<std::uint8_t>(i)))
                    .ok());
    // Commits after nodes 0, 500 and 1000, so pages split both inside a transaction and on top of
    // trees already committed.
    if (i % 500 == 0) {
      ASSERT_TRUE(writer.Commit().ok());
    }
  }
  ASSERT_TRUE(writer.Commit().ok());
  // Deletes the odd indexes 1, 3, 5 and so on (i + 1 with i even). This thins out the leaves all
  // along the tree instead of emptying one end of it.
  for (int i = 0; i < kNodes; i += 2) {
    ASSERT_TRUE(writer.Delete(MakeNid(NidType::kNormalMessage, static_cast<std::uint32_t>(i + 1)), {}).ok());
  }
  ASSERT_TRUE(writer.Commit().ok());
  auto all = writer.AllNodes();
  ASSERT_TRUE(all.ok());
  // 600 messages are left, plus node 0x21 that carries the subnodes: 601.
  EXPECT_EQ(all->size(), kNodes / 2 + 1u);
  w->reset();
  ExpectClean(path);
  auto db = NodeDatabase::Open(path);
  ASSERT_TRUE(db.ok());
  auto read = (*db)->AllNodes();
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->size(), kNodes / 2 + 1u);
  // Index 2 was written with i = 1, hence the seed 1; odd indexes are gone.
  EXPECT_EQ(ReadAllOf(**db, MakeNid(NidType::kNormalMessage, 2)), Pattern(8, 1));
  EXPECT_EQ((*db)->OpenNode(0x21).value()->SubnodeIds()->size(), static_cast<std::size_t>(subnodes));
  EXPECT_EQ(ReadAllOf(**db, 0x21, {MakeNid(NidType::kAttachment, static_cast<std::uint32_t>(subnodes))}),
            Pattern(4, static_cast<std::uint8_t>(subnodes - 1)));
}

TEST_P(WriterFormatTest, RewritingOneNodeReusesFreedSpace) {
  // In memory: the syncs of 10,000 commits on a disk would take long, and change nothing here.
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* raw = file.get();
  auto w = NodeWriter::Create(std::move(file), GetParam());
  ASSERT_TRUE(w.ok());
  NodeWriter& writer = **w;
  const Nid sub[] = {0x41};
  ASSERT_TRUE(writer.PutStream(0x21, sub, Pattern(60, 0)).ok());
  ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(200, 0)).ok());
  ASSERT_TRUE(writer.Commit().ok());
  // The size after the first commit is the measure for growth below.
  const auto first = raw->data().size();
  for (int i = 1; i <= 10000; ++i) {
    ASSERT_TRUE(writer.PutStream(0x21, {}, Pattern(200, static_cast<std::uint8_t>(i))).ok());
    ASSERT_TRUE(writer.Commit().ok());
  }
  // A 200-byte block takes 256 bytes on disk with its trailer and padding, so 10000 rewrites
  // without reuse would add 2560000 bytes for the data blocks alone.
  EXPECT_LT(raw->data().size(), 2 * first);
  // 10000 % 256 is 16, the seed the last round's cast leaves.
  EXPECT_EQ(ReadAllOf(writer, 0x21), Pattern(200, 10000 % 256));
  EXPECT_EQ(ReadAllOf(writer, 0x21, {0x41}), Pattern(60, 0));
  const CheckReport r = CheckNodeDatabase(*raw);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
}

// A stream of more blocks than one XBLOCK lists needs an XXBLOCK.
TEST_P(WriterFormatTest, LargestStreamsUseTwoLevelDataTrees) {
  const auto path = quarvel::test::Home() / "big.pst";
  const Layout& layout = LayoutOf(GetParam());
  // The ids one XBLOCK can list after its 8-byte header: 1021 in Unicode files and 2043 in ANSI
  // files. The stream below fills that many blocks and puts 3 bytes in one more, in Unicode 1021 *
  // 8176 + 3 = 8347699 bytes.
  const std::size_t per = (layout.max_block_data() - 8) / layout.bid_size;
  const Bytes stream = Pattern(per * layout.max_block_data() + 3, 5);
  {
    auto w = NodeWriter::Create(path, GetParam());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->PutStream(0x21, {}, stream).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  auto db = NodeDatabase::Open(path);
  ASSERT_TRUE(db.ok());
  auto node = (*db)->OpenNode(0x21);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*(*node)->BlockCount(), per + 1);
  // Crosses the last block boundary: 7 bytes come from the last full block and 3 from the short
  // one behind it.
  EXPECT_EQ(*(*node)->Read(stream.size() - 10, 10), Bytes(stream.end() - 10, stream.end()));
  EXPECT_EQ(*(*node)->ReadAll(), stream);
  ExpectClean(path);
}

// A change that grows the file past the 128 sections of the header's free map is committed;
// a second one that grows it further and is rolled back leaves the file as it was.
TEST_P(WriterFormatTest, GrowthPastTheHeaderFreeMapCommitsAndRollsBack) {
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* raw = file.get();
  auto w = NodeWriter::Create(std::move(file), GetParam());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->PutStream(0x21, {}, Pattern(100, 1)).ok());
  // At 253952 bytes per section, 128 sections cover 32505856 bytes; 40 MiB is 41943040 and goes
  // well past that.
  ASSERT_TRUE((*w)->PutStream(0x41, {}, Pattern(40 << 20, 2)).ok());
  ASSERT_TRUE((*w)->Commit().ok());
  ASSERT_TRUE((*w)->PutStream(0x81, {}, Pattern(8 << 20, 4)).ok());
  ASSERT_TRUE((*w)->Rollback().ok());
  EXPECT_EQ((*w)->FindNode(0x81).status().code(), Code::kNotFound);
  // Space is taken again after the rollback, so the free space kept in memory must match the
  // shorter file once more.
  ASSERT_TRUE((*w)->PutStream(0x61, {}, Pattern(1000, 3)).ok());
  ASSERT_TRUE((*w)->Commit().ok());
  EXPECT_EQ(ReadAllOf(**w, 0x21), Pattern(100, 1));
  EXPECT_EQ(ReadAllOf(**w, 0x41), Pattern(40 << 20, 2));
  const CheckReport r = CheckNodeDatabase(*raw);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
}

// Outlook's own files are changed in place: its block B-tree, maps and header are kept valid.
TEST_P(WriterFormatTest, ChangesFilesTheMailClientWrote) {
  if (GetParam() == Format::kAnsi) GTEST_SKIP() << "the shared files are Unicode";
  const auto dir = quarvel::test::Home();
  for (const auto& source : {quarvel::test::SharedFixture("Empty.pst"), quarvel::test::EnronPst()}) {
    const auto path = quarvel::test::CopyInto(source, dir, source.filename().string());
    // A copy takes over the permissions of its source, which may be read-only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    auto before = NodeDatabase::Open(path);
    ASSERT_TRUE(before.ok());
    const auto nodes = (*before)->AllNodes().value();
    // Closes the reader before the same file is opened for writing; nodes is a list of its own and
    // stays usable.
    before->reset();
    auto w = NodeWriter::OpenForWriting(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    const Nid nid = (*w)->NewNid(NidType::kNormalMessage).value();
    ASSERT_TRUE((*w)->PutStream(nid, {}, Pattern(20000, 3), 0x122).ok());
    ASSERT_TRUE((*w)->Delete(nodes.back().nid, {}).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    w->reset();
    // Checks for problems alone and not with ExpectClean, since files from another program may
    // bring notes of their own.
    const CheckReport r = CheckNodeDatabaseFile(path);
    EXPECT_TRUE(r.problems.empty()) << source << "\n" << Problems(r);
    auto db = NodeDatabase::Open(path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(ReadAllOf(**db, nid), Pattern(20000, 3));
    // One node added and one deleted leave the count as it was.
    EXPECT_EQ((*db)->AllNodes()->size(), nodes.size());
    EXPECT_TRUE(WalkNodeDatabase(**db).ok());
  }
}

// Runs each test of the suite once per format.
INSTANTIATE_TEST_SUITE_P(Formats, WriterFormatTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst
