// Damaged, truncated and hostile versions of a real file: each gives a clear error naming what
// is wrong and where, never a crash. Every case changes Empty.pst in memory (and mends the
// checksums it did not mean to break, so the check under test is the one that fires).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/btree.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/walk.h"
#include "tests/pst/ndb/pst_builder.h"
#include "tests/support/fixtures.h"

namespace pst {
namespace {

using test::FixHeaderCrcs;
using test::FixPageCrc;
using test::StoreU16;
using test::StoreU64;

// A path that cannot be opened gives an empty result here, not an error. The failure then shows up
// in MapOf, where decoding the header of zero bytes has no value to return.
Bytes ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where things are in the undamaged file.
struct Map {
  Header header;
  // A byte offset in the file, so a case can patch the entry's fields directly: the block's offset
  // is at +8 and its size at +16.
  std::uint64_t block_entry_at = 0;  // BBT leaf entry of node 0x21's data block
  BlockEntry block;
};

// Follows the undamaged file from its header to node 0x21, then to that node's data block and its
// leaf entry. Each value() assumes success, so this must run before any damage is applied.
Map MapOf(const Bytes& file) {
  Map m;
  m.header = Header::DecodeFrom(file.data(), file.size()).value();
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(file)).value();
  const std::uint64_t bid = db->FindNode(0x21).value().data_bid;
  MemoryFile mem(file);
  BTree bbt(mem, kUnicodeLayout, PageType::kBlockBTree, m.header.bbt_root, file.size());
  auto hit = bbt.Find(BidKey(bid)).value();
  m.block = hit.page->block(hit.index);
  // Entries are packed from the start of the page, so the offset is the page's place plus index
  // times entry size. With 24-byte entries, index 3 lies 72 bytes into the page.
  m.block_entry_at = hit.page->where().ib + hit.index * kUnicodeLayout.bbt_entry_size;
  return m;
}

constexpr std::size_t kTrailer = kPageSize - 16;  // Unicode page trailer offset in a page

struct Damage {
  // Becomes the end of the test's name, so it must be unique in the table and hold only characters
  // gtest accepts there.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need to
  // know about the file comes through the map.
  void (*apply)(Bytes& f, const Map& m);
  Code code;
  const char* message;  // a part of the error message
};

// Header edits need FixHeaderCrcs, and edits to a page's entries or counts need FixPageCrc, or the
// checksum error would hide the expected one. The page CRC stops where the trailer begins, so
// cases that change only trailer bytes need no mending. Cases about a wrong CRC leave it broken on
// purpose.
const Damage kDamage[] = {
    {"EmptyFile", [](Bytes& f, const Map&) { f.clear(); }, Code::kNotPst, "only 0 bytes"},
    {"TruncatedHeader", [](Bytes& f, const Map&) { f.resize(300); }, Code::kNotPst, "header is truncated"},
    {"TruncatedFile", [](Bytes& f, const Map&) { f.resize(f.size() / 2); }, Code::kCorrupt,
     "the file is truncated"},
    {"WrongMagic", [](Bytes& f, const Map&) { f[0] = 'X'; }, Code::kNotPst, "magic at offset 0"},
    {"WrongClientMagic", [](Bytes& f, const Map&) { f[8] = 'X'; }, Code::kNotPst, "wMagicClient"},
    {"WrongHeaderCrc", [](Bytes& f, const Map&) { f[100] ^= 1; }, Code::kCorrupt, "dwCRCPartial at offset 4"},
    {"WrongHeaderFullCrc", [](Bytes& f, const Map&) { f[520] ^= 1; }, Code::kCorrupt, "dwCRCFull at offset 524"},
    {"FourKPages",
     [](Bytes& f, const Map&) {
       StoreU16(f, 10, 36);
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kUnsupported, "4 KiB pages"},
    {"UnknownVersion",
     [](Bytes& f, const Map&) {
       StoreU16(f, 10, 99);
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kUnsupported, "version 99"},
    {"CyclicEncoding",
     [](Bytes& f, const Map&) {
       f[513] = 2;
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kUnsupported, "cyclic"},
    {"UnknownEncoding",
     [](Bytes& f, const Map&) {
       f[513] = 0x10;
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kUnsupported, "bCryptMethod 0x10"},
    {"BadSentinel",
     [](Bytes& f, const Map&) {
       f[512] = 0;
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kCorrupt, "sentinel"},
    {"NodeRootPastEof",
     [](Bytes& f, const Map&) {
       // This offset is a multiple of the page size, so the reference is well aligned and is wrong
       // only in pointing beyond the data.
       StoreU64(f, 224, 0x40000000);
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kCorrupt, "page bid 0x"},
    {"NodeRootMisaligned",
     [](Bytes& f, const Map& m) {
       // Eight bytes past the real root is still inside the file, so alignment is the only thing
       // wrong with the reference.
       StoreU64(f, 224, m.header.nbt_root.ib + 8);
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kCorrupt, "not a page boundary"},
    {"WrongPageCrc", [](Bytes& f, const Map& m) { f[m.header.nbt_root.ib + 3] ^= 0x40; }, Code::kCorrupt,
     "page at offset 0x9200 (bid 0x"},
    {"WrongPageType",
     [](Bytes& f, const Map& m) { f[m.header.nbt_root.ib + kTrailer] = f[m.header.nbt_root.ib + kTrailer + 1] = 0x80; },
     Code::kCorrupt, "page type is 0x80"},
    {"WrongPageBid",
     [](Bytes& f, const Map& m) {
       // The header's reference changes while the page keeps its own bid, so the two disagree when
       // the root is read.
       StoreU64(f, 216, m.header.nbt_root.bid + 4);
       FixHeaderCrcs(f, Format::kUnicode);
     },
     Code::kCorrupt, "the trailer names bid"},
    {"WrongPageSignature", [](Bytes& f, const Map& m) { f[m.header.nbt_root.ib + kTrailer + 2] ^= 1; },
     Code::kCorrupt, "signature is"},
    {"EntriesAboveMax",
     [](Bytes& f, const Map& m) {
       // One more than the 20 entries the page says it can hold. The count is a single byte at
       // 488, just after the space for entries.
       f[m.header.nbt_root.ib + 488] = 21;
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "cEnt 21 > cEntMax 20"},
    {"LevelTooDeep",
     [](Bytes& f, const Map& m) {
       f[m.header.nbt_root.ib + 491] = 9;
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "cLevel 9 exceeds 8"},
    {"EntrySizeTooSmall",
     [](Bytes& f, const Map& m) {
       // An entry in this page takes 24 bytes: key, bid and offset, 8 each. With a size of 8 there
       // is room for the key alone.
       f[m.header.nbt_root.ib + 490] = 8;
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "cbEnt 8 is too small"},
    {"BTreeCycle",  // the root's first child is the root itself
     [](Bytes& f, const Map& m) {
       // Entry 0 keeps its key at +0; its bid at +8 and its offset at +16 are replaced. Both must
       // name the root, so that the page read matches the reference and the walk gets as far as
       // noticing the repeat.
       StoreU64(f, m.header.nbt_root.ib + 8, m.header.nbt_root.bid);
       StoreU64(f, m.header.nbt_root.ib + 16, m.header.nbt_root.ib);
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "is reached twice (a cycle in the tree)"},
    {"BTreeSharedChild",  // the root's second entry points at its first child
     [](Bytes& f, const Map& m) {
       // Copies the 16 bytes of entry 0's reference (8 to 23) over entry 1's (32 to 47). Entry 1's
       // key at 24 to 31 stays, so the keys remain in order and only the sharing is wrong.
       std::copy(f.begin() + static_cast<std::ptrdiff_t>(m.header.nbt_root.ib + 8),
                 f.begin() + static_cast<std::ptrdiff_t>(m.header.nbt_root.ib + 24),
                 f.begin() + static_cast<std::ptrdiff_t>(m.header.nbt_root.ib + 32));
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "is reached twice"},
    {"BTreeKeysOutOfOrder",
     [](Bytes& f, const Map& m) {
       // Offset 24 is the key of entry 1. Zero cannot be above the key of entry 0, which breaks
       // the ascending order.
       StoreU64(f, m.header.nbt_root.ib + 24, 0);
       FixPageCrc(f, m.header.nbt_root.ib, kUnicodeLayout);
     },
     Code::kCorrupt, "keys out of order at entry 1"},
    {"WrongBlockCrc", [](Bytes& f, const Map& m) { f[m.block.bref.ib + 5] ^= 1; }, Code::kCorrupt,
     ": CRC mismatch (stored"},
    {"WrongBlockTrailerBid",
     [](Bytes& f, const Map& m) {
       // The extent covers data, padding and trailer, so its end is also the trailer's end, and
       // the bid is the last 8 bytes before it. The block's data is unchanged and its CRC still
       // matches.
       const std::uint64_t end = m.block.bref.ib + BlockExtent(m.block.cb, kUnicodeLayout);
       StoreU64(f, end - 8, m.block.bref.bid + 4);
     },
     Code::kCorrupt, "the trailer names bid"},
    {"BlockPastEof",
     [](Bytes& f, const Map& m) {
       // The start stays inside the file. It is the end, start plus extent, that passes the end of
       // the file, which needs a block taking more than 64 bytes.
       StoreU64(f, m.block_entry_at + 8, f.size() - 64);
       // Dividing and multiplying back rounds the entry's offset down to the start of its page:
       // with 512-byte pages, 0x9A28 becomes 0x9A00.
       FixPageCrc(f, m.block_entry_at / kPageSize * kPageSize, kUnicodeLayout);
     },
     Code::kCorrupt, "lies past the end of the file"},
    {"BlockAbsurdSize",
     [](Bytes& f, const Map& m) {
       StoreU16(f, m.block_entry_at + 16, 0xFFFF);
       FixPageCrc(f, m.block_entry_at / kPageSize * kPageSize, kUnicodeLayout);
     },
     Code::kCorrupt, "size 65535 exceeds the largest block (8176)"},
    {"BlockSizeDisagrees",
     [](Bytes& f, const Map& m) {
       // One byte less normally rounds up to the same extent, so the same trailer is found and its
       // size differs. With a 16-byte trailer and 64-byte steps, sizes 100 and 99 both take 128
       // bytes.
       StoreU16(f, m.block_entry_at + 16, static_cast<std::uint16_t>(m.block.cb - 1));
       FixPageCrc(f, m.block_entry_at / kPageSize * kPageSize, kUnicodeLayout);
     },
     Code::kCorrupt, "the trailer says"},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, GivesClearError) {
  const Damage& d = GetParam();
  Bytes file = ReadWholeFile(quarvel::test::SharedFixture("Empty.pst"));
  const Map map = MapOf(file);
  d.apply(file, map);
  // Damage to the header can stop the open itself, while damage deeper in the trees shows only in
  // the walk. The test takes the error from whichever step gives it first.
  Status status;
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(file));
  if (!db.ok()) {
    status = db.status();
  } else {
    status = WalkNodeDatabase(**db).status();
  }
  ASSERT_FALSE(status.ok()) << d.name;
  EXPECT_EQ(status.code(), d.code) << status.message();
  EXPECT_NE(status.message().find(d.message), std::string::npos) << status.message();
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// A lookup (not only a walk) checks the tree's shape on its way down.
TEST(DamagedFile, LookupThroughCycleGivesClearError) {
  Bytes file = ReadWholeFile(quarvel::test::SharedFixture("Empty.pst"));
  const Map map = MapOf(file);
  const Bref root = map.header.nbt_root;
  StoreU64(file, root.ib + 8, root.bid);
  StoreU64(file, root.ib + 16, root.ib);
  FixPageCrc(file, root.ib, kUnicodeLayout);
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(file));
  // Opening must succeed here: the header is intact, and the cycle is met only when a lookup
  // descends.
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto node = (*db)->FindNode(0x21);
  EXPECT_EQ(node.status().code(), Code::kCorrupt);
  // A walk reports this same damage as a page reached twice. A lookup follows a single path, and
  // finds it because a child's level must be below its parent's.
  EXPECT_NE(node.status().message().find("cLevel 1 under a parent of cLevel 1"), std::string::npos)
      << node.status().message();
  EXPECT_NE(node.status().message().find("node 0x21"), std::string::npos) << node.status().message();
}

// Every read of a full walk failing in turn: each failure surfaces as kIoError.
TEST(FaultInjection, EveryFailedReadGivesIoError) {
  const Bytes file = ReadWholeFile(quarvel::test::SharedFixture("passworded.pst"));
  std::uint64_t reads = 0;
  {
    // Failing read number 0 means no read fails, since reads are numbered from 1. This pass only
    // counts them.
    auto counting = std::make_unique<FaultInjectingFile>(std::make_unique<MemoryFile>(file), 0);
    // The database takes ownership of the file, so this pointer is good only while db lives; the
    // count is copied out before the scope ends.
    FaultInjectingFile* raw = counting.get();
    auto db = NodeDatabase::Open(std::move(counting));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(WalkNodeDatabase(**db).ok());
    reads = raw->reads();
  }
  // Guards against a loop that runs few or no times and so passes without testing much.
  ASSERT_GT(reads, 5u);
  for (std::uint64_t n = 1; n <= reads; ++n) {
    // A failure that is not sticky hits one read and later ones succeed, so an error that was
    // swallowed would let the walk end well and fail the test.
    for (const bool sticky : {true, false}) {
      auto db = NodeDatabase::Open(std::make_unique<FaultInjectingFile>(std::make_unique<MemoryFile>(file), n, sticky));
      const Status status = db.ok() ? WalkNodeDatabase(**db).status() : db.status();
      ASSERT_FALSE(status.ok()) << "read " << n;
      EXPECT_EQ(status.code(), Code::kIoError) << "read " << n << ": " << status.message();
      EXPECT_NE(status.message().find("injected read failure"), std::string::npos) << status.message();
    }
  }
}

}  // namespace
}  // namespace pst
