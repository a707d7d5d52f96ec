// Joined writes: adjacent writes reach the file as one, reads see pending bytes, a later
// write over pending bytes wins, and a failed write fails everything after it until Discard,
// or until DiscardSince a mark when the bytes it lost all came after the mark.
#include <gtest/gtest.h>

#include <algorithm>

#include "pst/ndb/file.h"
#include "pst/ndb/write_combining_file.h"

namespace pst {
namespace {

// A file in memory that counts writes and fails them on demand.
class CountingFile : public MemoryFile {
 public:
  CountingFile() : MemoryFile(Bytes{}) {}
  Status Write(std::uint64_t offset, const Bytes& data) override {
    ++writes;
    if (fail) return Status(Code::kNoSpace, "injected: no room");
    return MemoryFile::Write(offset, data);
  }
  int writes = 0;
  bool fail = false;
};

Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(WriteCombiningFile, JoinsAdjacentWritesAndKeepsTheirOrderAndReads) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 4096);
  ASSERT_TRUE(file.Write(512, Filled(64, 1)).ok());
  ASSERT_TRUE(file.Write(576, Filled(448, 2)).ok());
  ASSERT_TRUE(file.Write(1024, Filled(512, 3)).ok());
  EXPECT_EQ(base->writes, 0);
  EXPECT_EQ(file.Size().value(), 1536u);
  // Inside the pending bytes: from memory; across their edge: written first.
  EXPECT_EQ(file.Read(576, 4).value(), Filled(4, 2));
  EXPECT_EQ(base->writes, 0);
  EXPECT_EQ(file.Read(1500, 100).value(), Filled(36, 3));
  EXPECT_EQ(base->writes, 1);
  // A write over earlier pending bytes lands after them.
  ASSERT_TRUE(file.Write(2048, Filled(64, 4)).ok());
  ASSERT_TRUE(file.Write(2048, Filled(32, 5)).ok());
  // More than the limit goes straight through.
  ASSERT_TRUE(file.Write(8192, Filled(5000, 6)).ok());
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_EQ(base->writes, 4);
  const Bytes& d = base->data();
  ASSERT_EQ(d.size(), 8192u + 5000u);
  EXPECT_EQ(Bytes(d.begin() + 512, d.begin() + 576), Filled(64, 1));
  EXPECT_EQ(Bytes(d.begin() + 2048, d.begin() + 2080), Filled(32, 5));
  EXPECT_EQ(Bytes(d.begin() + 2080, d.begin() + 2112), Filled(32, 4));
  EXPECT_EQ(d.back(), 6);
}

TEST(WriteCombiningFile, AFailedWriteFailsEveryLaterWriteUntilDiscarded) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 4096);
  ASSERT_TRUE(file.Write(512, Filled(64, 1)).ok());
  base->fail = true;
  EXPECT_EQ(file.Flush().code(), Code::kNoSpace);
  base->fail = false;
  EXPECT_EQ(file.Write(1024, Filled(64, 2)).code(), Code::kNoSpace);
  EXPECT_EQ(file.Sync().code(), Code::kNoSpace);
  file.Discard();
  ASSERT_TRUE(file.Write(1024, Filled(64, 2)).ok());
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_EQ(base->data().size(), 1088u);
  EXPECT_EQ(base->data()[600], 0);  // the failed bytes never landed
}

TEST(WriteCombiningFile, InPlaceWritesJoinTheOthersAndLargeOnesAreLeftToTheCaller) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 4096);
  auto first = file.WriteInPlace(512, 64);
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)[63], 0);  // zero-filled
  std::fill(*first, *first + 64, std::uint8_t{1});
  ASSERT_TRUE(file.Write(576, Filled(64, 2)).ok());
  const Bytes head = Filled(16, 3);
  auto third = file.WriteInPlace(640, 32, head.data(), head.size());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)[15], 3);
  EXPECT_EQ((*third)[16], 0);
  std::fill(*third + 16, *third + 32, std::uint8_t{3});
  EXPECT_EQ(base->writes, 0);
  EXPECT_EQ(file.Read(632, 16).value(), (Bytes{2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3}));
  // Too large to be held: the pending bytes are written, the caller writes its own.
  auto large = file.WriteInPlace(8192, 4096);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(*large, nullptr);
  EXPECT_EQ(base->writes, 1);
  ASSERT_TRUE(file.Sync().ok());
  const Bytes& d = base->data();
  ASSERT_EQ(d.size(), 672u);
  EXPECT_EQ(Bytes(d.begin() + 512, d.begin() + 576), Filled(64, 1));
  EXPECT_EQ(Bytes(d.begin() + 640, d.end()), Filled(32, 3));
}

// A failed joined write holding bytes from before a mark and after it: dropping back to the
// mark keeps the earlier bytes and writes them again; when every failed byte came after the
// mark, nothing of it is written.
TEST(WriteCombiningFile, DroppingBackToAMarkKeepsTheFailedBytesFromBeforeIt) {
  for (const bool straddles : {true, false}) {
    auto base = std::make_shared<CountingFile>();
    WriteCombiningFile file(base, 4096);
    ASSERT_TRUE(file.Write(512, Filled(64, 1)).ok());
    if (!straddles) {
      ASSERT_TRUE(file.Flush().ok());
    }
    const std::uint64_t mark = file.Mark();
    ASSERT_TRUE(file.Write(576, Filled(64, 2)).ok());
    base->fail = true;
    EXPECT_EQ(file.Flush().code(), Code::kNoSpace);
    base->fail = false;
    EXPECT_EQ(file.Write(1024, Filled(64, 3)).code(), Code::kNoSpace) << straddles;
    ASSERT_TRUE(file.DiscardSince(mark).ok()) << straddles;
    ASSERT_TRUE(file.Write(4096, Filled(8, 4)).ok()) << straddles;
    ASSERT_TRUE(file.Sync().ok()) << straddles;
    const Bytes& d = base->data();
    ASSERT_EQ(d.size(), 4104u) << straddles;
    EXPECT_EQ(Bytes(d.begin() + 512, d.begin() + 576), Filled(64, 1)) << straddles;
    EXPECT_EQ(Bytes(d.begin() + 576, d.begin() + 640), Filled(64, 0)) << straddles;  // never landed
  }
}

TEST(WriteCombiningFile, AWriteThatLostBytesFromBeforeAMarkStaysFailed) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 4096);
  base->fail = true;
  EXPECT_EQ(file.Write(0, Filled(5000, 1)).code(), Code::kNoSpace);  // too large to join: not kept
  base->fail = false;
  const std::uint64_t mark = file.Mark();
  EXPECT_EQ(file.DiscardSince(mark).code(), Code::kNoSpace);
  EXPECT_EQ(file.Sync().code(), Code::kNoSpace);
  file.Discard();
  EXPECT_TRUE(file.Sync().ok());
}

}  // namespace
}  // namespace pst
