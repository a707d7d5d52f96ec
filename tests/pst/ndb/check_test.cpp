// The node database check finds damage a reader or writer would trip over, each case seeded
// into a small file the writer made: the page or block is changed and, where the case needs
// it, resealed so that only the seeded fault remains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "pst/ndb/check.h"
#include "pst/ndb/endian.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/page_trailer.h"
#include "pst/ndb/space_map.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

constexpr std::uint64_t kDataNode = 0x21;

// A Unicode file with a few nodes (each tree a single leaf page), as bytes.
Bytes SmallFile() {
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* raw = file.get();
  auto w = NodeWriter::Create(std::move(file), Format::kUnicode);
  EXPECT_TRUE(w.ok());
  const Nid sub[] = {0x61};
  EXPECT_TRUE((*w)->PutStream(kDataNode, {}, Bytes(300, 7)).ok());
  EXPECT_TRUE((*w)->PutStream(kDataNode, sub, Bytes(30, 8)).ok());
  EXPECT_TRUE((*w)->PutStream(0x42, {}, Bytes(20, 9)).ok());
  EXPECT_TRUE((*w)->PutStream(0x62, {}, Bytes(20, 9)).ok());
  EXPECT_TRUE((*w)->Commit().ok());
  return raw->data();
}

Header HeaderOf(const Bytes& file) { return Header::DecodeFrom(file.data(), file.size()).value(); }

// Offset of the block B-tree leaf entry of `bid` (the tree is one leaf page).
std::size_t BlockEntryOffset(const Bytes& file, std::uint64_t bid) {
  const std::size_t page = static_cast<std::size_t>(HeaderOf(file).bbt_root.ib);
  const std::size_t count = file[page + 488];
  for (std::size_t i = 0; i < count; ++i) {
    if (LoadU64(file.data() + page + 24 * i) == bid) return page + 24 * i;
  }
  ADD_FAILURE() << "no block " << bid;
  return page;
}

std::uint64_t DataBid(const Bytes& file) {
  const std::size_t page = static_cast<std::size_t>(HeaderOf(file).nbt_root.ib);
  return LoadU64(file.data() + page + 8);  // the first node is kDataNode
}

void Reseal(Bytes& file, std::size_t page_offset) {
  Bytes page(file.begin() + static_cast<std::ptrdiff_t>(page_offset),
             file.begin() + static_cast<std::ptrdiff_t>(page_offset + kPageSize));
  const PageTrailer t = PageTrailer::DecodeFrom(page.data(), kUnicodeLayout);
  SealPage(page, kUnicodeLayout, t.ptype, t.bid, page_offset);
  std::copy(page.begin(), page.end(), file.begin() + static_cast<std::ptrdiff_t>(page_offset));
}

struct DamageCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* expected;  // part of a problem's text
};

TEST(CheckNodeDatabase, CleanFileHasNoProblems) {
  MemoryFile file(SmallFile());
  const CheckReport r = CheckNodeDatabase(file);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  // What the last commit freed is marked free by the next one: the only note.
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("marked used but nothing references them"), std::string::npos) << r.notes[0];
}

TEST(CheckNodeDatabase, FindsSeededDamage) {
  const std::vector<DamageCase> cases{
      {"data block byte changed",
       [](Bytes& f) { f[static_cast<std::size_t>(LoadU64(f.data() + BlockEntryOffset(f, DataBid(f)) + 8)) + 5] ^= 1; },
       "CRC mismatch"},
      {"cRef below the references",
       [](Bytes& f) {
         const std::size_t e = BlockEntryOffset(f, DataBid(f));
         f[e + 18] = 0;
         f[e + 19] = 0;
         Reseal(f, static_cast<std::size_t>(HeaderOf(f).bbt_root.ib));
       },
       "cRef 0 but 1 references"},
      {"used block marked free",
       [](Bytes& f) {
         const std::uint64_t ib = LoadU64(f.data() + BlockEntryOffset(f, DataBid(f)) + 8);
         const std::uint64_t unit = (ib - kFirstAMapOffset) / 64;
         f[kFirstAMapOffset + unit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (unit % 8)));
         Reseal(f, kFirstAMapOffset);
       },
       "marked free in the allocation map"},
      {"node B-tree keys out of order",
       [](Bytes& f) {
         const std::size_t page = static_cast<std::size_t>(HeaderOf(f).nbt_root.ib);
         std::swap_ranges(f.begin() + static_cast<std::ptrdiff_t>(page), f.begin() + static_cast<std::ptrdiff_t>(page + 32),
                          f.begin() + static_cast<std::ptrdiff_t>(page + 32));
         Reseal(f, page);
       },
       "keys out of order"},
      {"block B-tree page CRC",
       [](Bytes& f) { f[static_cast<std::size_t>(HeaderOf(f).bbt_root.ib) + 3] ^= 0x40; },
       "CRC mismatch"},
      {"AMap page CRC", [](Bytes& f) { f[kFirstAMapOffset + 200] ^= 1; }, "AMap page"},
      {"block entry pointing at a B-tree page",
       [](Bytes& f) {
         // The block B-tree entry of the data block now names the node B-tree root's place.
         const std::size_t e = BlockEntryOffset(f, DataBid(f));
         const std::uint64_t nbt = HeaderOf(f).nbt_root.ib;
         for (int i = 0; i < 8; ++i) f[e + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nbt >> (8 * i));
         Reseal(f, static_cast<std::size_t>(HeaderOf(f).bbt_root.ib));
       },
       "block bid"},
  };
  const Bytes clean = SmallFile();
  for (const DamageCase& c : cases) {
    Bytes damaged = clean;
    c.damage(damaged);
    MemoryFile file(damaged);
    const CheckReport r = CheckNodeDatabase(file);
    bool found = false;
    std::string all;
    for (const auto& p : r.problems) {
      found |= p.find(c.expected) != std::string::npos;
      all += p + "\n";
    }
    EXPECT_TRUE(found) << c.name << ": expected \"" << c.expected << "\" among:\n" << all;
  }
}

TEST(CheckNodeDatabase, AcceptsTheMailClientsFiles) {
  for (const auto& path : {quarvel::test::SharedFixture("Empty.pst"), quarvel::test::EnronPst()}) {
    const CheckReport r = CheckNodeDatabaseFile(path);
    EXPECT_TRUE(r.problems.empty()) << path << ": " << r.problems.front();
  }
}

// pffinfo reads a new file's header and maps; a file without the messaging nodes holds no
// store, so it may say so, but it must not report a damaged file.
TEST(CheckNodeDatabase, IndependentReaderAcceptsNewFiles) {
  if (std::system("command -v pffinfo > /dev/null 2>&1") != 0) GTEST_SKIP() << "pffinfo is not installed";
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    const auto path = quarvel::test::Home() / (format == Format::kUnicode ? "u.pst" : "a.pst");
    {
      auto w = NodeWriter::Create(path, format);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE((*w)->PutStream(0x4e4, {}, Bytes(100, 1)).ok());
      ASSERT_TRUE((*w)->Commit().ok());
    }
    const auto out = quarvel::test::Home() / "pffinfo.txt";
    const std::string command = "pffinfo '" + path.string() + "' > '" + out.string() + "' 2>&1";
    (void)std::system(command.c_str());  // fails later, at the missing message store
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(format == Format::kUnicode ? "File type:\t\t64-bit" : "File type:\t\t32-bit"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Encryption type:\tcompressible"), std::string::npos) << text;
    EXPECT_EQ(text.find("unable to open"), std::string::npos) << text;
    EXPECT_EQ(text.find("header"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pst
