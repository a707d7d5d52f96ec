// Files that grow past the 128 data sections the header's free map covers: the writer places
// the FMap pages the larger file needs, keeps them in step with the allocation maps, and the
// file reads back and checks clean.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pst/ndb/check.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/page_trailer.h"
#include "pst/ndb/space_map.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
  return b;
}

std::string Problems(const CheckReport& r) {
  std::string all;
  for (const auto& p : r.problems) all += "problem: " + p + "\n";
  return all;
}

// The map page layout is part of the file format: other readers find the maps only there.
TEST(MapPagesTest, SectionsHoldTheirMapPagesInOrder) {
  using T = PageType;
  struct Case {
    std::size_t section;
    std::vector<T> types;
  };
  const std::vector<Case> cases = {
      {0, {T::kAllocationMap, T::kPageMap}},
      {1, {T::kAllocationMap}},
      {8, {T::kAllocationMap, T::kPageMap}},
      {127, {T::kAllocationMap}},
      {128, {T::kAllocationMap, T::kPageMap, T::kFreeMap}},
      {129, {T::kAllocationMap}},
      {624, {T::kAllocationMap, T::kPageMap, T::kFreeMap}},
      {8192, {T::kAllocationMap, T::kPageMap, T::kFreePageMap}},
      {8192 + 31744, {T::kAllocationMap, T::kPageMap, T::kFreePageMap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const auto pages = MapPagesOf(c.section);
    ASSERT_EQ(pages.size(), c.types.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].type, c.types[i]);
      EXPECT_EQ(pages[i].ib, kFirstAMapOffset + c.section * kAMapCoverage + i * kPageSize);
    }
  }
}

class GrowthTest : public ::testing::TestWithParam<Format> {};

// Reads the FMap page of section 128 and checks its trailer.
Bytes ReadFMap(const std::filesystem::path& path, Format format) {
  auto file = OpenPosixFileForReading(path);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return {};
  const std::uint64_t ib = FMapOffset(kFirstFMapSection);
  auto page = (*file)->Read(ib, kPageSize);
  EXPECT_TRUE(page.ok());
  if (!page.ok()) return {};
  const Layout& layout = LayoutOf(format);
  const PageTrailer t = PageTrailer::DecodeFrom(page->data(), layout);
  EXPECT_EQ(t.ptype, static_cast<std::uint8_t>(PageType::kFreeMap));
  EXPECT_EQ(t.crc, Crc32(page->data(), kPageSize - layout.page_trailer_size));
  return *page;
}

TEST_P(GrowthTest, FilePastThirtyTwoMegabytesKeepsItsFreeMapsInStep) {
  const auto path = quarvel::test::Home() / "big.pst";
  const std::size_t stream = 6 << 20;
  {
    auto w = NodeWriter::Create(path, GetParam());
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (Nid i = 0; i < 7; ++i) {
      ASSERT_TRUE((*w)->PutStream(0x21 + 0x20 * i, {}, Pattern(stream, static_cast<std::uint8_t>(i))).ok());
      ASSERT_TRUE((*w)->Commit().ok());
    }
  }
  EXPECT_GT(std::filesystem::file_size(path), kFirstAMapOffset + kFirstFMapSection * kAMapCoverage);
  CheckReport r = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
  const Bytes before = ReadFMap(path, GetParam());
  ASSERT_EQ(before.size(), kPageSize);

  // Freeing the streams written last frees whole sections past the 128th: their FMap bytes
  // grow to the longest run an FMap byte holds.
  {
    auto w = NodeWriter::OpenForWriting(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->Delete(0x21 + 0x20 * 6, {}).ok());
    ASSERT_TRUE((*w)->Delete(0x21 + 0x20 * 5, {}).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Pattern(100, 9)).ok());  // writes the maps of the freed space
    ASSERT_TRUE((*w)->Commit().ok());
  }
  const Bytes after = ReadFMap(path, GetParam());
  ASSERT_EQ(after.size(), kPageSize);
  std::size_t grew = 0;
  for (std::size_t i = 0; i < kFMapInterval; ++i) grew += after[i] > before[i] ? 1 : 0;
  EXPECT_GT(grew, 0u);
  r = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);

  // Everything else reads back, and the freed space is used again before the file grows.
  const auto size = std::filesystem::file_size(path);
  {
    auto w = NodeWriter::OpenForWriting(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (Nid i = 1; i < 5; ++i) {
      auto node = (*w)->OpenNode(0x21 + 0x20 * i);
      ASSERT_TRUE(node.ok()) << node.status().message();
      EXPECT_EQ(*(*node)->ReadAll(), Pattern(stream, static_cast<std::uint8_t>(i)));
    }
    ASSERT_TRUE((*w)->PutStream(0x21 + 0x20 * 5, {}, Pattern(stream, 5)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  EXPECT_EQ(std::filesystem::file_size(path), size);
  r = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
}

// A damaged FMap page is found by the check.
TEST_P(GrowthTest, CheckFindsADamagedFreeMap) {
  const auto path = quarvel::test::Home() / "big.pst";
  {
    auto w = NodeWriter::Create(path, GetParam());
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Pattern(34 << 20, 1)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  ASSERT_TRUE(CheckNodeDatabaseFile(path).problems.empty());
  {
    auto file = OpenPosixFileForWriting(path, false);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->Write(FMapOffset(kFirstFMapSection) + 3, Bytes{0x5A}).ok());
  }
  const CheckReport r = CheckNodeDatabaseFile(path);
  ASSERT_FALSE(r.problems.empty());
  EXPECT_NE(Problems(r).find("FMap page at"), std::string::npos) << Problems(r);
}

// A file whose maps are not where this writer keeps them (written by some other program) is
// refused for writing before anything of it is overwritten.
TEST_P(GrowthTest, FileWithFreeMapElsewhereIsLeftUnchanged) {
  const auto path = quarvel::test::Home() / "big.pst";
  {
    auto w = NodeWriter::Create(path, GetParam());
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Pattern(34 << 20, 1)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  {
    auto file = OpenPosixFileForWriting(path, false);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->Write(FMapOffset(kFirstFMapSection), Bytes(kPageSize, 0x11)).ok());
  }
  const auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read();
  const auto w = NodeWriter::OpenForWriting(path);
  EXPECT_EQ(w.status().code(), Code::kUnsupported) << w.status().message();
  EXPECT_TRUE(read() == before);
}

INSTANTIATE_TEST_SUITE_P(Formats, GrowthTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst
