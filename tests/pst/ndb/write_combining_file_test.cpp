// Joined writes: adjacent writes reach the file as one, reads see pending bytes, a later
// write over pending bytes wins, and a failed write fails everything after it until Discard,
// or until DiscardSince a mark when the bytes it lost all came after the mark. Nearby reads
// are served from bytes read ahead, never from bytes older than a write through the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

// Writes that go to two places at once (blocks appended at the end, small ones into free space
// behind them) are joined per place: two base writes in all, every byte where it was written.
// A write over pending bytes of another place, or one that starts a fourth place, writes
// pending bytes first, so the newer bytes always win.
TEST(WriteCombiningFile, InterleavedPlacesAreJoinedEachAndTheNewerBytesWin) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 64 * 1024);
  Bytes want;
  const auto write = [&](std::uint64_t at, std::size_t n, std::uint8_t v) {
    ASSERT_TRUE(file.Write(at, Filled(n, v)).ok()) << at;
    if (want.size() < at + n) want.resize(at + n, 0);
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(at), n, v);
  };
  for (std::uint64_t i = 0; i < 16; ++i) {
    write(20000 + i * 1024, 1024, static_cast<std::uint8_t>(i + 1));  // appended at the end
    write(4096 + i * 64, 64, static_cast<std::uint8_t>(0x80 + i));    // into the space behind
  }
  EXPECT_EQ(base->writes, 0);
  EXPECT_EQ(file.Read(4096 + 3 * 64, 64).value(), Filled(64, 0x83));
  ASSERT_TRUE(file.Flush().ok());
  EXPECT_EQ(base->writes, 2);
  EXPECT_EQ(base->data(), want);
  // Over the other place's pending bytes: those reach the file first.
  write(20000, 512, 0x11);
  write(4096, 64, 0x22);
  write(20100, 100, 0x33);  // inside the first run's bytes, not at its end
  write(60000, 64, 0x44);
  write(9000, 64, 0x55);    // a fourth place: the run appended to longest ago is written
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_EQ(base->data(), want);
}

// A failed write of interleaved places: dropping back to a mark keeps, in each place, exactly
// the bytes accepted before it, and writes them again.
TEST(WriteCombiningFile, DroppingBackToAMarkKeepsTheBytesOfEachPlaceFromBeforeIt) {
  auto base = std::make_shared<CountingFile>();
  WriteCombiningFile file(base, 64 * 1024);
  ASSERT_TRUE(file.Write(8192, Filled(100, 1)).ok());
  ASSERT_TRUE(file.Write(512, Filled(64, 2)).ok());
  ASSERT_TRUE(file.Write(8292, Filled(28, 3)).ok());
  const std::uint64_t mark = file.Mark();
  ASSERT_TRUE(file.Write(576, Filled(64, 4)).ok());
  ASSERT_TRUE(file.Write(8320, Filled(64, 5)).ok());
  base->fail = true;
  EXPECT_EQ(file.Flush().code(), Code::kNoSpace);
  base->fail = false;
  EXPECT_EQ(file.Write(100000, Filled(8, 6)).code(), Code::kNoSpace);
  ASSERT_TRUE(file.DiscardSince(mark).ok());
  ASSERT_TRUE(file.Sync().ok());
  Bytes want(8320, 0);
  std::fill_n(want.begin() + 8192, 100, 1);
  std::fill_n(want.begin() + 512, 64, 2);
  std::fill_n(want.begin() + 8292, 28, 3);
  EXPECT_EQ(base->data(), want);
}

// A file in memory used from two threads (as a POSIX file is): large runs are written on the
// write-behind thread. Writes can be made to fail, and each write may wait until let go.
class ThreadedFile : public MemoryFile {
 public:
  ThreadedFile() : MemoryFile(Bytes{}) {}
  bool ReadsFromAnyThread() const override { return true; }
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    std::lock_guard lock(_mutex);
    return MemoryFile::Read(offset, n);
  }
  Status Write(std::uint64_t offset, const Bytes& data) override {
    std::lock_guard lock(_mutex);
    ++writes;
    const Status s = fail ? Status(Code::kNoSpace, "injected: no room") : MemoryFile::Write(offset, data);
    ended = true;
    return s;
  }
  Bytes Data() {
    std::lock_guard lock(_mutex);
    return data();
  }
  std::atomic<int> writes = 0;
  std::atomic<bool> fail = false;
  std::atomic<bool> ended = false;  // a write has returned

 private:
  std::mutex _mutex;
};

// Bytes handed to the thread are read back as written (the read waits for them), a write over
// them lands after them, and a failure of theirs is the next call's, with the bytes from before
// a mark kept for the next Flush.
TEST(WriteCombiningFile, LargeRunsAreWrittenOnAThreadAndItsFailureIsTheNextCalls) {
  constexpr std::size_t kRun = 128 * 1024;
  for (const bool fails : {false, true}) {
    auto base = std::make_shared<ThreadedFile>();
    auto file = std::make_unique<WriteCombiningFile>(base, 4 * kRun);
    ASSERT_TRUE(file->Write(1 << 20, Filled(kRun / 2, 1)).ok());
    const std::uint64_t mark = file->Mark();
    ASSERT_TRUE(file->Write((1 << 20) + kRun / 2, Filled(kRun / 2, 2)).ok());
    ASSERT_TRUE(file->Write(4096, Filled(64, 3)).ok());
    ASSERT_TRUE(file->Write(8192, Filled(64, 4)).ok());
    base->fail = fails;
    // A fourth place: the large run (appended to longest ago) goes to the thread.
    ASSERT_TRUE(file->Write(16384, Filled(64, 5)).ok());
    if (!fails) {
      EXPECT_EQ(file->Read((1 << 20) + kRun / 2 - 1, 2).value(), (Bytes{1, 2}));
      ASSERT_TRUE(file->Write((1 << 20) + 10, Filled(10, 6)).ok());
      ASSERT_TRUE(file->Sync().ok());
      const Bytes d = base->Data();
      ASSERT_EQ(d.size(), (1u << 20) + kRun);
      EXPECT_EQ(d[(1 << 20) + 9], 1);
      EXPECT_EQ(d[(1 << 20) + 10], 6);
      EXPECT_EQ(d[(1 << 20) + kRun - 1], 2);
      EXPECT_EQ(d[16384], 5);
      continue;
    }
    // Once the thread's write has failed, the next write reports it.
    while (!base->ended) std::this_thread::yield();
    EXPECT_EQ(file->Write(200000, Filled(64, 7)).code(), Code::kNoSpace);
    EXPECT_EQ(file->Sync().code(), Code::kNoSpace);
    base->fail = false;
    ASSERT_TRUE(file->DiscardSince(mark).ok());
    ASSERT_TRUE(file->Sync().ok());
    const Bytes d = base->Data();
    ASSERT_GE(d.size(), (1u << 20) + kRun / 2);
    EXPECT_EQ(d[(1 << 20)], 1);
    EXPECT_EQ(d[(1 << 20) + kRun / 2 - 1], 1);
    EXPECT_EQ(d.size(), (1u << 20) + kRun / 2);  // the bytes after the mark never landed
    EXPECT_EQ(d[4096], 0);
  }
}

// A file in memory with a set size that counts reads.
class ReadCountingFile : public MemoryFile {
 public:
  explicit ReadCountingFile(std::size_t size) : MemoryFile(Pattern(size)) {}
  static Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
  }
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    ++reads;
    return MemoryFile::Read(offset, n);
  }
  int reads = 0;
};

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(WriteCombiningFile, NearbyReadsReadAheadAndSeeEveryWriteThroughTheFile) {
  constexpr std::size_t kSize = 512 * 1024;
  auto base = std::make_shared<ReadCountingFile>(kSize);
  WriteCombiningFile file(base, 4096);
  Bytes want = base->data();
  const auto expect_nearby = [&](std::uint64_t offset, std::size_t n) {
    auto got = file.ReadNearby(offset, n);
    ASSERT_TRUE(got.ok());
    const std::size_t there = offset >= want.size() ? 0 : std::min<std::size_t>(n, want.size() - offset);
    EXPECT_EQ(got.value(), Slice(want, static_cast<std::size_t>(offset), there)) << offset << " " << n;
  };
  // Blocks read one after the other (with small gaps): a few reads of the base serve them all.
  for (std::uint64_t at = 8192; at < 8192 + 200 * 1100; at += 1100) expect_nearby(at, 1000);
  EXPECT_LT(base->reads, 12);
  // Writes over bytes held: joined ones, in place, large ones, after a Flush or still pending.
  ASSERT_TRUE(file.Write(9000, Filled(300, 0xA1)).ok());
  std::fill_n(want.begin() + 9000, 300, 0xA1);
  expect_nearby(8192, 2000);
  ASSERT_TRUE(file.Flush().ok());
  expect_nearby(8192, 2000);
  auto room = file.WriteInPlace(20000, 100);
  ASSERT_TRUE(room.ok());
  ASSERT_NE(*room, nullptr);
  std::fill_n(*room, 100, 0xB2);
  std::fill_n(want.begin() + 20000, 100, 0xB2);
  ASSERT_TRUE(file.Flush().ok());
  expect_nearby(19900, 300);
  ASSERT_TRUE(file.Write(30000, Filled(5000, 0xC3)).ok());  // too large to join: written at once
  std::fill_n(want.begin() + 30000, 5000, 0xC3);
  expect_nearby(29000, 7000);
  // Bytes pending past a read that reads ahead reach the file only at the Flush: the bytes read
  // ahead stop before them.
  expect_nearby(300000, 100);
  ASSERT_TRUE(file.Write(302000, Filled(64, 0xD4)).ok());
  std::fill_n(want.begin() + 302000, 64, 0xD4);
  expect_nearby(300200, 100);
  ASSERT_TRUE(file.Flush().ok());
  expect_nearby(301900, 300);
  // A cut file: bytes past its end are gone from what was read ahead.
  expect_nearby(kSize - 70100, 100);
  expect_nearby(kSize - 70000, 100);  // goes on from the read before: read ahead
  ASSERT_TRUE(file.Truncate(kSize - 60000).ok());
  want.resize(kSize - 60000);
  expect_nearby(kSize - 60100, 200);
  expect_nearby(kSize - 60000, 100);
  // The first bytes (the header, written to the base file directly) are read from it each time.
  const int before = base->reads;
  for (std::uint8_t v = 0xE0; v < 0xE4; ++v) {
    ASSERT_TRUE(base->Write(0, Filled(512, v)).ok());
    std::fill_n(want.begin(), 512, v);
    expect_nearby(0, 512);
  }
  EXPECT_EQ(base->reads, before + 4);
}

}  // namespace
}  // namespace pst
