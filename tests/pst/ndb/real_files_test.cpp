// The node database on real files Outlook wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"
#include "tests/support/fixtures.h"

namespace pst {
namespace {

std::unique_ptr<NodeDatabase> OpenOrDie(const std::filesystem::path& path) {
  auto db = NodeDatabase::Open(path);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(RealFiles, EnronHeader) {
  const auto path = quarvel::test::EnronPst();
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  const Header& h = db->header();
  EXPECT_EQ(db->format(), Format::kUnicode);
  EXPECT_EQ(db->encoding(), Encoding::kPermute);
  EXPECT_EQ(h.version, 23);
  EXPECT_EQ(h.file_eof, std::filesystem::file_size(path));
  EXPECT_NE(h.nbt_root.ib, 0u);
  EXPECT_NE(h.bbt_root.ib, 0u);
}

TEST(RealFiles, EnronWalk) {
  auto db = OpenOrDie(quarvel::test::EnronPst());
  ASSERT_TRUE(db);
  auto stats = WalkNodeDatabase(*db);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_GT(stats->nodes, 100u);
  EXPECT_GT(stats->bytes, 1000000u);
  std::cerr << "nodes " << stats->nodes << " subnodes " << stats->subnodes << " blocks " << stats->blocks
            << " bytes " << stats->bytes << "\n";
}

}  // namespace
}  // namespace pst
