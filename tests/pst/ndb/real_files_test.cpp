// The node database on real files Outlook wrote: enron.pst (a mailbox), Empty.pst (a new
// file), passworded.pst (a file with a store password, which this layer reads like any other).
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

std::filesystem::path Fixture(const std::string& name) {
  return name == "enron.pst" ? quarvel::test::EnronPst() : quarvel::test::SharedFixture(name);
}

class RealFile : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFile, HeaderAndWellKnownNodes) {
  const auto path = Fixture(GetParam());
  auto db = NodeDatabase::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  const Header& h = (*db)->header();
  EXPECT_EQ((*db)->format(), Format::kUnicode);
  EXPECT_EQ(h.version, 23);
  EXPECT_EQ((*db)->encoding(), Encoding::kPermute);  // what pffinfo reports: "compressible"
  EXPECT_EQ(h.file_eof, std::filesystem::file_size(path));

  // The message store and the root folder are property contexts (heap client signature 0xBC),
  // the root folder's hierarchy table a table context (0x7C); the name-to-id map exists.
  for (const auto& [nid, client] : std::vector<std::pair<Nid, std::uint8_t>>{{0x21, 0xBC}, {0x122, 0xBC}, {0x12D, 0x7C}}) {
    auto node = (*db)->OpenNode(nid);
    ASSERT_TRUE(node.ok()) << node.status().message();
    auto first = (*node)->ReadBlock(0);
    ASSERT_TRUE(first.ok()) << first.status().message();
    ASSERT_GE(first->size(), 4u);
    EXPECT_EQ((*first)[2], 0xEC) << "nid " << nid;  // heap-on-node signature, so the block decoded right
    EXPECT_EQ((*first)[3], client) << "nid " << nid;
  }
  auto root = (*db)->FindNode(0x122);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->parent_nid, 0x122u);  // the root folder is its own parent
  EXPECT_TRUE((*db)->FindNode(0x61).ok());
  EXPECT_EQ((*db)->FindNode(0x7FFFFFE4).status().code(), Code::kNotFound);
}

TEST_P(RealFile, WalkReadsAndChecksEveryBlock) {
  auto db = NodeDatabase::Open(Fixture(GetParam()));
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto stats = WalkNodeDatabase(**db);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(stats->nodes, all->size());
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].nid, (*all)[i].nid);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFile, ::testing::Values("enron.pst", "Empty.pst", "passworded.pst"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

TEST(RealFiles, EnronHoldsItsSeventyOneMessages) {
  auto db = NodeDatabase::Open(quarvel::test::EnronPst());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok());
  std::size_t messages = 0;
  for (const NodeEntry& e : *all) messages += TypeOf(e.nid) == NidType::kNormalMessage;
  EXPECT_EQ(messages, 71u);
}

TEST(RealFiles, RangedReadsMatchTheWholeStream) {
  auto db = NodeDatabase::Open(quarvel::test::EnronPst());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok());
  // The largest stream among the nodes and their subnodes at any depth (attachments live
  // in subnodes).
  std::unique_ptr<Node> largest;
  std::uint64_t largest_size = 0;
  std::function<void(std::unique_ptr<Node>)> visit = [&](std::unique_ptr<Node> node) {
    auto subs = node->SubnodeIds();
    ASSERT_TRUE(subs.ok()) << subs.status().message();
    for (const Nid s : *subs) {
      auto sub = node->OpenSubnode(s);
      ASSERT_TRUE(sub.ok());
      visit(std::move(sub).value());
    }
    const std::uint64_t size = node->DataSize().value();
    if (size > largest_size) largest_size = size, largest = std::move(node);
  };
  for (const NodeEntry& e : *all) {
    auto node = (*db)->OpenNode(e.nid);
    ASSERT_TRUE(node.ok());
    visit(std::move(node).value());
  }
  ASSERT_TRUE(largest);
  ASSERT_GT((*largest).BlockCount().value(), 2u) << "want a stream with a data tree";
  auto whole = largest->ReadAll();
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), largest_size);
  Bytes joined, pieces;
  for (std::size_t i = 0; i < largest->BlockCount().value(); ++i) {
    auto block = largest->ReadBlock(i);
    ASSERT_TRUE(block.ok());
    joined.insert(joined.end(), block->begin(), block->end());
  }
  EXPECT_EQ(joined, *whole);
  for (std::uint64_t off = 0; off < largest_size; off += 3001) {
    auto piece = largest->Read(off, 3001);
    ASSERT_TRUE(piece.ok());
    pieces.insert(pieces.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(pieces, *whole);
  EXPECT_TRUE(largest->Read(largest_size, 10).value().empty());
}

TEST(RealFiles, LockedFileIsRefused) {
  const auto dir = quarvel::test::Home();
  const auto path = quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), dir, "locked.pst");
  // Two readers share the file.
  auto first = NodeDatabase::Open(path);
  ASSERT_TRUE(first.ok()) << first.status().message();
  auto second = NodeDatabase::Open(path);
  ASSERT_TRUE(second.ok()) << second.status().message();
  first = Status(Code::kNotFound, "closed");
  second = Status(Code::kNotFound, "closed");

  // A writer's lock (held through another open file description) keeps readers out.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  auto refused = NodeDatabase::Open(path);
  EXPECT_EQ(refused.status().code(), Code::kLocked);
  EXPECT_NE(refused.status().message().find("another process is using the file"), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(NodeDatabase::Open(path).ok());
}

TEST(RealFiles, MissingFileIsNotFound) {
  auto db = NodeDatabase::Open(quarvel::test::Home() / "absent.pst");
  EXPECT_EQ(db.status().code(), Code::kNotFound);
}

}  // namespace
}  // namespace pst
