// Reading ahead on a thread of its own: whatever the worker read, a nearby read gives the bytes
// the file holds at that moment (every write, in place, joined, large, flushed or pending, and
// every truncation through the file included), a read ahead that failed leaves the error to the
// reader's own read, and a child made by fork() reads the file and ends without the worker.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "pst/ndb/file.h"
#include "pst/ndb/write_combining_file.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes Slice(const Bytes& b, std::uint64_t from, std::size_t n) {
  if (from >= b.size()) return {};
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), from + n));
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(end));
}

// A real file of `size` pattern bytes, open for writing.
std::shared_ptr<RandomAccessFile> RealFile(const Bytes& content) {
  const auto path = quarvel::test::MakeTempDir() / "f.bin";
  auto file = OpenPosixFileForWriting(path, /*create=*/true);
  EXPECT_TRUE(file.ok()) << file.status().message();
  EXPECT_TRUE(file.value()->Write(0, content).ok());
  return std::shared_ptr<RandomAccessFile>(std::move(file).value());
}

// A file in memory that may be read from any thread, whose reads fail from `fail_from` on.
class SharedMemoryFile : public RandomAccessFile {
 public:
  explicit SharedMemoryFile(Bytes data) : _file(std::move(data)) {}
  bool ReadsFromAnyThread() const override { return true; }
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    std::lock_guard lock(_mutex);
    ++reads;
    if (offset + n > fail_from) return Status(Code::kIoError, "injected: read failed");
    return _file.Read(offset, n);
  }
  Result<std::uint64_t> Size() override {
    std::lock_guard lock(_mutex);
    return _file.Size();
  }
  std::atomic<std::uint64_t> fail_from{~std::uint64_t{0}};
  std::atomic<int> reads{0};

 private:
  std::mutex _mutex;
  MemoryFile _file;
};

// Reading into a buffer of an earlier read gives exactly the bytes a plain read gives, whatever
// the buffer held or how large it was, the file's end included.
TEST(ReadAhead, ReadIntoAnEarlierBufferGivesThePlainReadsBytes) {
  const Bytes content = Pattern(100000, 3);
  const std::shared_ptr<RandomAccessFile> file = RealFile(content);
  struct Case {
    std::size_t held;  // bytes the buffer holds before
    std::uint64_t offset;
    std::size_t n;
  };
  for (const Case c : {Case{0, 512, 4096}, Case{65536, 512, 4096}, Case{100, 8192, 16384},
                       Case{4096, 99000, 4096}, Case{65536, 200000, 64}}) {
    Bytes buffer(c.held, 0xEE);
    ASSERT_TRUE(file->ReadInto(c.offset, c.n, buffer).ok());
    EXPECT_EQ(buffer, Slice(content, c.offset, c.n)) << c.held << " " << c.offset;
    EXPECT_EQ(buffer, file->Read(c.offset, c.n).value());
  }
}

TEST(ReadAhead, NearbyReadsSeeEveryWriteAndTruncationWhateverWasReadAhead) {
  constexpr std::size_t kSize = 6 << 20;
  Bytes want = Pattern(kSize, 1);
  auto base = RealFile(want);
  WriteCombiningFile file(base, 64 * 1024);
  std::mt19937_64 rng(20261223);
  const auto pick = [&rng](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  std::uint64_t cursor = 4096;
  for (int step = 0; step < 8000; ++step) {
    const std::uint64_t op = pick(0, 99);
    if (op < 70) {
      // Reads going on through the file with small gaps and steps back, now and then elsewhere.
      if (pick(0, 99) < 3) cursor = pick(0, want.size() + 4096);
      cursor = cursor + pick(0, 8192) - std::min<std::uint64_t>(cursor, pick(0, 1) ? 0 : 3000);
      const std::size_t n = static_cast<std::size_t>(pick(1, pick(0, 9) == 0 ? 70000 : 9000));
      auto got = op < 65 ? file.ReadNearby(cursor, n) : file.Read(cursor, n);
      ASSERT_TRUE(got.ok()) << got.status().message();
      ASSERT_EQ(got.value(), Slice(want, cursor, n)) << "step " << step << " at " << cursor << " n " << n;
      cursor += n;
    } else if (op < 85) {
      // Writes at or just ahead of the reads (where the worker reads) and elsewhere.
      // A write past the end goes at the end: the file's bytes between its end and pending
      // bytes past it are not there before they are written.
      const std::uint64_t at =
          std::min<std::uint64_t>(want.size(), pick(0, 1) ? cursor + pick(0, 300000) : pick(4096, want.size()));
      const std::size_t n = static_cast<std::size_t>(pick(1, pick(0, 4) == 0 ? 100000 : 5000));
      const Bytes data = Pattern(n, static_cast<std::uint32_t>(step));
      if (pick(0, 1)) {
        ASSERT_TRUE(file.Write(at, data).ok());
      } else {
        auto room = file.WriteInPlace(at, n);
        ASSERT_TRUE(room.ok());
        if (*room == nullptr) {
          ASSERT_TRUE(file.Write(at, data).ok());
        } else {
          std::memcpy(*room, data.data(), n);
        }
      }
      if (want.size() < at + n) want.resize(static_cast<std::size_t>(at + n));
      std::copy(data.begin(), data.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 97) {
      ASSERT_TRUE(file.Flush().ok());
    } else {
      const std::uint64_t size = pick(kSize / 2, kSize + kSize / 4);
      ASSERT_TRUE(file.Truncate(size).ok());
      want.resize(static_cast<std::size_t>(size));
    }
  }
  ASSERT_TRUE(file.Flush().ok());
  auto all = base->Read(0, want.size() + 1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), want);
}

TEST(ReadAhead, AFailedReadAheadLeavesTheErrorToTheReadersOwnRead) {
  constexpr std::size_t kSize = 4 << 20;
  const Bytes want = Pattern(kSize, 2);
  auto base = std::make_shared<SharedMemoryFile>(want);
  WriteCombiningFile file(base);
  constexpr std::uint64_t kBad = 2 << 20;
  base->fail_from = kBad;
  std::uint64_t at = 4096;
  for (; at + 4000 <= kBad; at += 4000) {
    auto got = file.ReadNearby(at, 4000);
    ASSERT_TRUE(got.ok()) << at;
    ASSERT_EQ(got.value(), Slice(want, at, 4000));
  }
  // The next read reaches the bytes the worker failed to read: its own read fails.
  auto got = file.ReadNearby(at, 4000);
  EXPECT_EQ(got.status().code(), Code::kIoError);
  // Once the file reads again, so does the reader, from where it stopped.
  base->fail_from = ~std::uint64_t{0};
  got = file.ReadNearby(at, 4000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), Slice(want, at, 4000));
  // Long runs are read in few large reads.
  const int before = base->reads;
  for (at = 3 << 20; at < (3 << 20) + (1 << 20); at += 4000) ASSERT_TRUE(file.ReadNearby(at, 4000).ok());
  EXPECT_LT(base->reads - before, 20);  // 262 reads asked for
}

TEST(ReadAhead, AChildMadeByForkReadsTheFileAndEndsWithoutTheWorker) {
  constexpr std::size_t kSize = 4 << 20;
  const Bytes want = Pattern(kSize, 3);
  auto base = RealFile(want);
  auto file = std::make_unique<WriteCombiningFile>(base);
  std::uint64_t at = 4096;
  for (; at < (1 << 20); at += 5000) ASSERT_TRUE(file->ReadNearby(at, 5000).ok());  // the worker reads on
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool same = true;
    for (std::uint64_t k = at; k < (2 << 20); k += 5000) {
      auto got = file->ReadNearby(k, 5000);
      same = same && got.ok() && got.value() == Slice(want, k, 5000);
    }
    file.reset();
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's worker goes on serving it.
  for (; at < (2 << 20); at += 5000) {
    auto got = file->ReadNearby(at, 5000);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value(), Slice(want, at, 5000));
  }
}

}  // namespace
}  // namespace pst
