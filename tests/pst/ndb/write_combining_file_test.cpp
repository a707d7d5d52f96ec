// Joined writes: adjacent writes reach the file as one, reads see pending bytes, a later
// write over pending bytes wins, and a failed write fails everything after it until Discard.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pst
