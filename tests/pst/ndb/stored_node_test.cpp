// Copying a node between two files as stored: a node with every shape of data tree and a deep,
// wide subnode tree read from one file and put into another gives the same node there (every
// block, every subnode, to any depth), with new bids, in a file that passes the check, with
// its blocks' stored bytes kept when the encodings agree and converted when they differ. A
// damaged source block is a kCorrupt naming it, also among blocks read together; a read that
// fails once fails the tree or is read again; a rollback to a savepoint drops the copy whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "pst/ndb/hex.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/stored_node.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

constexpr Nid kNode = MakeNid(NidType::kNormalMessage, 0x400);
constexpr Nid kAttachment = MakeNid(NidType::kAttachment, 1);
constexpr Nid kEmbedded = MakeNid(NidType::kNormalMessage, 0x401);

Bytes Block(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

std::vector<Bytes> Blocks(std::size_t count, std::size_t size, std::uint8_t seed) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(Block(size, static_cast<std::uint8_t>(seed + i)));
  return out;
}

// A source file with kNode: a 3-block stream (XBLOCK); subnodes: one with 1100 one-byte blocks
// (XXBLOCK), 400 small ones (an SIBLOCK over SLBLOCKs), and an attachment holding a message
// holding a subnode of its own (three levels).
std::filesystem::path MakeSource(const std::filesystem::path& dir, Encoding encoding) {
  const auto path = dir / (encoding == Encoding::kNone ? "source-none.pst" : "source-permute.pst");
  std::filesystem::remove(path);
  auto db = NodeWriter::Create(path, Format::kUnicode, encoding);
  EXPECT_TRUE(db.ok()) << db.status().message();
  NodeWriter& w = **db;
  EXPECT_TRUE(w.PutData(kNode, {}, Blocks(3, 8000, 1), 0x122).ok());
  const Nid big = MakeNid(NidType::kLtp, 1);
  const Nid bigPath[] = {big};
  EXPECT_TRUE(w.PutData(kNode, bigPath, Blocks(1100, 1, 9)).ok());
  for (std::uint32_t i = 0; i < 400; ++i) {
    const Nid small[] = {MakeNid(NidType::kLtp, 100 + i)};
    EXPECT_TRUE(w.PutData(kNode, small, {Block(10 + i % 50, static_cast<std::uint8_t>(i))}).ok());
  }
  const Nid attachment[] = {kAttachment};
  EXPECT_TRUE(w.PutData(kNode, attachment, {Block(300, 3)}).ok());
  const Nid embedded[] = {kAttachment, kEmbedded};
  EXPECT_TRUE(w.PutStream(kNode, embedded, Block(20000, 5)).ok());
  const Nid deep[] = {kAttachment, kEmbedded, MakeNid(NidType::kLtp, 7)};
  Bytes unique(64);  // a pattern no other block holds, to find it in the file
  for (std::size_t i = 0; i < unique.size(); ++i) unique[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 13));
  EXPECT_TRUE(w.PutData(kNode, deep, {unique}).ok());
  EXPECT_TRUE(w.Commit().ok());
  return path;
}

// Every block of node and of its subnodes, to any depth, equal in both.
void ExpectSameNode(Node& a, Node& b) {
  auto count = a.BlockCount();
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(b.BlockCount().value(), *count);
  for (std::size_t i = 0; i < *count; ++i) ASSERT_EQ(a.ReadBlock(i).value(), b.ReadBlock(i).value()) << i;
  auto ids = a.SubnodeIds();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(b.SubnodeIds().value(), *ids);
  for (const Nid id : *ids) {
    auto sa = a.OpenSubnode(id);
    auto sb = b.OpenSubnode(id);
    ASSERT_TRUE(sa.ok() && sb.ok());
    ExpectSameNode(**sa, **sb);
  }
}

Result<StoredTree> ReadTree(const std::filesystem::path& path) {
  PST_ASSIGN_OR_RETURN(auto db, NodeDatabase::Open(path));
  return db->ReadStoredTree(kNode);
}

class StoredNodeTest : public testing::Test {
 protected:
  std::filesystem::path _dir = quarvel::test::MakeTempDir();
};

TEST_F(StoredNodeTest, ANodeCopiedAsStoredIsTheSameNodeInTheTarget) {
  struct Case {
    Encoding source;
    Encoding target;
  };
  for (const Case c : {Case{Encoding::kPermute, Encoding::kPermute}, Case{Encoding::kNone, Encoding::kNone},
                       Case{Encoding::kPermute, Encoding::kNone}, Case{Encoding::kNone, Encoding::kPermute}}) {
    SCOPED_TRACE(static_cast<int>(c.source) * 10 + static_cast<int>(c.target));
    const auto source = MakeSource(_dir, c.source);
    auto tree = ReadTree(source);
    ASSERT_TRUE(tree.ok()) << tree.status().message();
    EXPECT_EQ(tree->root.data_level, 1);
    const StoredNode* big = tree->root.FindSubnode(MakeNid(NidType::kLtp, 1));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->data_level, 2);
    EXPECT_EQ(big->blocks.size(), 1100u);
    const auto target = _dir / "target.pst";
    std::filesystem::remove(target);
    {
      auto db = NodeWriter::Create(target, Format::kUnicode, c.target);
      ASSERT_TRUE(db.ok());
      // Other nodes first, so that the copy's bids differ from the source's.
      ASSERT_TRUE((*db)->PutStream(MakeNid(NidType::kNormalMessage, 0x500), {}, Block(30000, 1), 0x122).ok());
      ASSERT_TRUE((*db)->PutStoredTree(MakeNid(NidType::kNormalMessage, 0x600), *tree, 0x122).ok());
      EXPECT_EQ((*db)->PutStoredTree(MakeNid(NidType::kNormalMessage, 0x600), *tree, 0x122).code(),
                Code::kInvalidArgument);
      ASSERT_TRUE((*db)->Commit().ok());
    }
    const CheckReport report = CheckNodeDatabaseFile(target);
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
    auto from = NodeDatabase::Open(source);
    auto into = NodeDatabase::Open(target);
    ASSERT_TRUE(from.ok() && into.ok());
    auto a = (*from)->OpenNode(kNode);
    auto b = (*into)->OpenNode(MakeNid(NidType::kNormalMessage, 0x600));
    ASSERT_TRUE(a.ok() && b.ok());
    ExpectSameNode(**a, **b);
    EXPECT_EQ((*into)->FindNode(MakeNid(NidType::kNormalMessage, 0x600))->parent_nid, 0x122u);
    // The stored bytes move as they are when the encodings agree.
    auto copied = (*into)->ReadStoredTree(MakeNid(NidType::kNormalMessage, 0x600));
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied->root.blocks.front().data == tree->root.blocks.front().data, c.source == c.target);
    EXPECT_NE(copied->root.blocks.front().bid, tree->root.blocks.front().bid);
    // The view over the tree in memory reads what the file reads.
    auto view = OpenStoredNode(std::make_shared<const StoredTree>(std::move(tree).value()));
    ExpectSameNode(**a, *view);
  }
}

TEST_F(StoredNodeTest, ADamagedSourceBlockIsCorruptAndNothingIsCopied) {
  const auto source = MakeSource(_dir, Encoding::kPermute);
  auto tree = ReadTree(source);
  ASSERT_TRUE(tree.ok());
  // A bit of the deepest subnode's one block, found at its place in the file.
  const StoredNode* deep = tree->root.FindSubnode(kAttachment)->FindSubnode(kEmbedded)->FindSubnode(MakeNid(NidType::kLtp, 7));
  ASSERT_NE(deep, nullptr);
  std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string needle(deep->blocks[0].data.begin(), deep->blocks[0].data.end());
  const auto at = std::string(all.begin(), all.end()).find(needle);
  ASSERT_NE(at, std::string::npos);
  file.seekp(static_cast<std::streamoff>(at + 10));
  file.put(static_cast<char>(all[at + 10] ^ 0x20));
  file.close();
  auto damaged = ReadTree(source);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.status().code(), Code::kCorrupt);
  EXPECT_NE(damaged.status().message().find("CRC"), std::string::npos) << damaged.status().message();
  EXPECT_NE(damaged.status().message().find("subnode"), std::string::npos) << damaged.status().message();
}

// Blocks that lie close together are read with one read and checked each: a damaged one among
// them is still a kCorrupt naming its subnode, never a tree holding it.
TEST_F(StoredNodeTest, ADamagedBlockAmongBlocksReadTogetherIsCorrupt) {
  const auto source = MakeSource(_dir, Encoding::kNone);
  auto tree = ReadTree(source);
  ASSERT_TRUE(tree.ok());
  std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string text(all.begin(), all.end());
  // The CRC in the trailer of one of the 400 small subnodes' blocks (read together), found by
  // the CRC and bid that end the trailer.
  const Nid small = MakeNid(NidType::kLtp, 100 + 200);
  const StoredNode* node = tree->root.FindSubnode(small);
  ASSERT_NE(node, nullptr);
  std::string needle;
  for (int i = 0; i < 4; ++i) needle += static_cast<char>(node->blocks[0].crc >> (8 * i));
  for (int i = 0; i < 8; ++i) needle += static_cast<char>(node->blocks[0].bid >> (8 * i));
  const auto at = text.find(needle);
  ASSERT_NE(at, std::string::npos);
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(all[at] ^ 0x01));
  file.close();
  auto damaged = ReadTree(source);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.status().code(), Code::kCorrupt);
  const std::string& message = damaged.status().message();
  EXPECT_NE(message.find("CRC"), std::string::npos) << message;
  EXPECT_NE(message.find("node " + Hex(kNode) + " subnode " + Hex(small) + ": "), std::string::npos) << message;
}

// A read that fails once, at any point of reading a tree, fails the tree with kIoError or (when
// it was a read of blocks together, which are then read one by one) gives the same tree.
TEST_F(StoredNodeTest, AReadThatFailsOnceFailsTheTreeOrIsReadAgain) {
  const auto source = MakeSource(_dir, Encoding::kPermute);
  auto whole = ReadTree(source);
  ASSERT_TRUE(whole.ok());
  std::ifstream in(source, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t opened = 0;
  std::uint64_t total = 0;
  {
    auto counting = std::make_unique<FaultInjectingFile>(std::make_unique<MemoryFile>(bytes), 0);
    FaultInjectingFile* raw = counting.get();
    auto db = NodeDatabase::Open(std::move(counting));
    ASSERT_TRUE(db.ok());
    opened = raw->reads();
    ASSERT_TRUE((*db)->ReadStoredTree(kNode).ok());
    total = raw->reads();
  }
  ASSERT_GT(total, opened);
  std::size_t again = 0;
  // The first reads (the node's own blocks, read together) and a sample of the rest.
  const std::uint64_t step = std::max<std::uint64_t>(1, (total - opened) / 100);
  for (std::uint64_t n = opened + 1; n <= total; n += n < opened + 20 ? 1 : step) {
    auto db = NodeDatabase::Open(
        std::make_unique<FaultInjectingFile>(std::make_unique<MemoryFile>(bytes), n, /*sticky=*/false));
    ASSERT_TRUE(db.ok());
    auto tree = (*db)->ReadStoredTree(kNode);
    if (!tree.ok()) {
      EXPECT_EQ(tree.status().code(), Code::kIoError) << "read " << n << ": " << tree.status().message();
      continue;
    }
    ++again;
    auto a = OpenStoredNode(std::make_shared<const StoredTree>(std::move(tree).value()));
    auto b = OpenStoredNode(std::make_shared<const StoredTree>(*whole));
    ExpectSameNode(*a, *b);
  }
  EXPECT_GT(again, 0u);  // some reads were of blocks read together
}

TEST_F(StoredNodeTest, ARollbackToASavepointDropsTheCopyWhole) {
  auto tree = ReadTree(MakeSource(_dir, Encoding::kPermute));
  ASSERT_TRUE(tree.ok());
  const auto target = _dir / "target.pst";
  const Nid kept = MakeNid(NidType::kNormalMessage, 0x500);
  const Nid dropped = MakeNid(NidType::kNormalMessage, 0x600);
  {
    auto db = NodeWriter::Create(target, Format::kUnicode);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->PutStoredTree(kept, *tree, 0x122).ok());
    auto mark = (*db)->Savepoint();
    ASSERT_TRUE(mark.ok());
    ASSERT_TRUE((*db)->PutStoredTree(dropped, *tree, 0x122).ok());
    ASSERT_TRUE((*db)->RollbackToSavepoint(*mark).ok());
    EXPECT_EQ((*db)->FindNode(dropped).status().code(), Code::kNotFound);
    ASSERT_TRUE((*db)->Commit().ok());
  }
  const CheckReport report = CheckNodeDatabaseFile(target);
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  auto db = NodeDatabase::Open(target);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->FindNode(kept).ok());
  EXPECT_EQ((*db)->FindNode(dropped).status().code(), Code::kNotFound);
}

TEST_F(StoredNodeTest, AFileOfTheOtherFormatRefusesTheTree) {
  auto tree = ReadTree(MakeSource(_dir, Encoding::kPermute));
  ASSERT_TRUE(tree.ok());
  {
    auto db = NodeWriter::Create(_dir / "ansi.pst", Format::kAnsi);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->PutStoredTree(kNode, *tree, 0x122).code(), Code::kUnsupported);
    EXPECT_EQ((*db)->FindNode(kNode).status().code(), Code::kNotFound);
    ASSERT_TRUE((*db)->Commit().ok());
  }
  const CheckReport report = CheckNodeDatabaseFile(_dir / "ansi.pst");
  EXPECT_TRUE(report.ok()) << report.problems.front();
}

}  // namespace
}  // namespace pst
