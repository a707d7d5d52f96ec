// What a crash leaves: a file that fails or forgets writes at every point of a run of commits
// (durable ones, and ones whose syncs and header land during the next changes), and a writer
// process killed at random moments, each time leaves a file that opens, passes the check and
// holds the commits up to some point, in order. And the exclusive lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "pst/ndb/check.h"
#include "pst/ndb/commit_syncer.h"
#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_writer.h"
#include "tests/pst/ndb/delayed_syncer.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

// A file in memory that keeps what a disk keeps: writes land in the page cache (`current`)
// and become durable (`durable`) at Sync. Operation number `fail_at` (writes and syncs,
// counting from 1) fails, and so does every one after it: the machine stopped there.
class CrashingFile : public RandomAccessFile {
 public:
  CrashingFile(Bytes image, std::uint64_t fail_at) : _current(image), _durable(std::move(image)), _fail_at(fail_at) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    if (offset >= _current.size()) return Bytes{};
    const auto start = static_cast<std::ptrdiff_t>(offset);
    const auto end = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(_current.size(), offset + n));
    return Bytes(_current.begin() + start, _current.begin() + end);
  }
  Result<std::uint64_t> Size() override { return static_cast<std::uint64_t>(_current.size()); }
  Status Write(std::uint64_t offset, const Bytes& data) override {
    PST_RETURN_IF_ERROR(Step());
    if (_current.size() < offset + data.size()) _current.resize(static_cast<std::size_t>(offset + data.size()));
    std::copy(data.begin(), data.end(), _current.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status::Ok();
  }
  Status Sync() override {
    PST_RETURN_IF_ERROR(Step());
    _durable = _current;
    return Status::Ok();
  }
  Status Truncate(std::uint64_t size) override {
    PST_RETURN_IF_ERROR(Step());
    _current.resize(static_cast<std::size_t>(size));
    return Status::Ok();
  }

  const Bytes& durable() const { return _durable; }
  const Bytes& current() const { return _current; }
  bool crashed() const { return _ops >= _fail_at && _fail_at != 0; }

 private:
  Status Step() {
    ++_ops;
    if (_fail_at != 0 && _ops >= _fail_at) return Status(Code::kIoError, "injected crash");
    return Status::Ok();
  }
  Bytes _current;
  Bytes _durable;
  std::uint64_t _fail_at;
  std::uint64_t _ops = 0;
};

using test::DelayedSyncer;

Bytes Counter(std::uint32_t k, std::size_t size) {
  Bytes b(size, static_cast<std::uint8_t>(k));
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k >> (8 * i));
  return b;
}

std::uint32_t CounterOf(const Bytes& b) {
  std::uint32_t k = 0;
  for (int i = 0; i < 4 && i < static_cast<int>(b.size()); ++i) k |= static_cast<std::uint32_t>(b[static_cast<std::size_t>(i)]) << (8 * i);
  return k;
}

using State = std::map<Nid, Bytes>;

// Commit k: node 0x21 holds counter k (a stream that alternates between one and three
// blocks), node 0x40 + 32k is added with a subnode, and node 0x40 + 32(k - 2) is deleted.
// `background`: the commit returns before it is durable.
Status RunCommit(NodeWriter& w, std::uint32_t k, State& state, bool background = false) {
  const std::size_t size = k % 2 ? 100 : 2 * w.MaxBlockData() + 5;
  PST_RETURN_IF_ERROR(w.PutStream(0x21, {}, Counter(k, size)));
  state[0x21] = Counter(k, size);
  const Nid added = 0x40 + 32 * k;
  const Nid sub[] = {0x61};
  PST_RETURN_IF_ERROR(w.PutStream(added, {}, Counter(k, 50)));
  PST_RETURN_IF_ERROR(w.PutStream(added, sub, Counter(k, 30)));
  state[added] = Counter(k, 50);
  if (k > 2) {
    PST_RETURN_IF_ERROR(w.Delete(0x40 + 32 * (k - 2), {}));
    state.erase(0x40 + 32 * (k - 2));
  }
  return background ? w.CommitInBackground() : w.Commit();
}

// The nodes after commit k of RunCommit, from a file that held counter 0 alone.
State StateAfter(std::uint32_t k, std::size_t max_block) {
  if (k == 0) return {{0x21, Counter(0, 100)}};
  State s{{0x21, Counter(k, k % 2 ? 100 : 2 * max_block + 5)}};
  for (std::uint32_t j = k > 1 ? k - 1 : 1; j <= k; ++j) s[0x40 + 32 * j] = Counter(j, 50);
  return s;
}

// The file opens, passes the check, and its nodes are those of the state after some commit
// (at most `max_commit`); returns that commit.
std::uint32_t ExpectCommittedPrefix(const Bytes& image, std::uint32_t max_commit, const std::string& where) {
  std::uint32_t k = 0;
  [&] {
  MemoryFile check_file(image);
  const CheckReport r = CheckNodeDatabase(check_file);
  for (const auto& p : r.problems) ADD_FAILURE() << where << ": " << p;
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(image));
  ASSERT_TRUE(db.ok()) << where << ": " << db.status().message();
  auto counter = (*db)->OpenNode(0x21);
  ASSERT_TRUE(counter.ok()) << where;
  k = CounterOf((*counter)->ReadAll().value());
  ASSERT_LE(k, max_commit) << where;
  const State expected = StateAfter(k, LayoutOf((*db)->format()).max_block_data());
  auto all = (*db)->AllNodes();
  ASSERT_TRUE(all.ok()) << where;
  ASSERT_EQ(all->size(), expected.size()) << where << ": commit " << k;
  for (const auto& [nid, data] : expected) {
    auto node = (*db)->OpenNode(nid);
    ASSERT_TRUE(node.ok()) << where << ": commit " << k << " node " << nid;
    EXPECT_EQ((*node)->ReadAll().value(), data) << where << ": commit " << k << " node " << nid;
    if (nid == 0x21) continue;
    auto sub = (*node)->OpenSubnode(0x61);
    ASSERT_TRUE(sub.ok()) << where << ": commit " << k << " node " << nid;
    EXPECT_EQ((*sub)->ReadAll().value(), Counter(CounterOf(data), 30)) << where;
  }
  }();
  return k;
}

class CrashTest : public ::testing::TestWithParam<Format> {};

TEST_P(CrashTest, EveryCrashPointLeavesACommittedPrefix) {
  constexpr std::uint32_t kCommits = 6;
  // The starting file: new, with commit 0's counter.
  Bytes image;
  {
    auto file = std::make_unique<MemoryFile>(Bytes{});
    MemoryFile* raw = file.get();
    auto w = NodeWriter::Create(std::move(file), GetParam());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Counter(0, 100)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    image = raw->data();
  }
  bool finished = false;
  std::uint64_t crash_points = 0;
  for (std::uint64_t fail_at = 1; !finished; ++fail_at) {
    auto file = std::make_unique<CrashingFile>(image, fail_at);
    CrashingFile* crash = file.get();
    auto w = NodeWriter::OpenForWriting(std::move(file));
    ASSERT_TRUE(w.ok());
    State s;
    std::uint32_t done = 0;
    for (std::uint32_t k = 1; k <= kCommits; ++k) {
      if (!RunCommit(**w, k, s).ok()) break;
      done = k;
    }
    finished = done == kCommits && !crash->crashed();
    const std::string where = "crash at operation " + std::to_string(fail_at);
    // The disk kept only what was synced, or everything written before the crash.
    const std::uint32_t synced = ExpectCommittedPrefix(crash->durable(), kCommits, where + " (synced writes)");
    const std::uint32_t written = ExpectCommittedPrefix(crash->current(), kCommits, where + " (all writes)");
    // A commit that returned is durable; the one under way may or may not have landed.
    EXPECT_GE(synced, done) << where;
    EXPECT_LE(written, done + 1) << where;
    if (HasFailure()) return;
    ASSERT_LT(fail_at, 5000u);
    ++crash_points;
  }
  EXPECT_GT(crash_points, 6 * 5u);
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

// Commits in the background: the syncs and the header of commit k land while commit k + 1's
// changes are written (before its first change, after its 1st, 2nd or 3rd, or only at its
// commit). A crash at every point leaves a committed prefix; a commit is known durable once
// the next one (or the final wait) returned.
class BackgroundCrashTest : public ::testing::TestWithParam<std::tuple<Format, int>> {};

TEST_P(BackgroundCrashTest, EveryCrashPointLeavesACommittedPrefix) {
  constexpr std::uint32_t kCommits = 6;
  const auto [format, delay] = GetParam();
  Bytes image;
  {
    auto file = std::make_unique<MemoryFile>(Bytes{});
    MemoryFile* raw = file.get();
    auto w = NodeWriter::Create(std::move(file), format);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Counter(0, 100)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    image = raw->data();
  }
  bool finished = false;
  for (std::uint64_t fail_at = 1; !finished; ++fail_at) {
    auto file = std::make_unique<CrashingFile>(image, fail_at);
    CrashingFile* crash = file.get();
    auto w = NodeWriter::OpenForWriting(std::move(file), std::make_unique<DelayedSyncer>(delay));
    ASSERT_TRUE(w.ok());
    State s;
    std::uint32_t done = 0;
    for (std::uint32_t k = 1; k <= kCommits; ++k) {
      if (!RunCommit(**w, k, s, /*background=*/true).ok()) break;
      done = k;
    }
    std::uint32_t durable = done > 0 ? done - 1 : 0;
    if (done == kCommits && (*w)->WaitForCommit().ok()) durable = done;
    finished = durable == kCommits && !crash->crashed();
    const std::string where = "delay " + std::to_string(delay) + ", crash at operation " + std::to_string(fail_at);
    const std::uint32_t synced = ExpectCommittedPrefix(crash->durable(), kCommits, where + " (synced writes)");
    const std::uint32_t written = ExpectCommittedPrefix(crash->current(), kCommits, where + " (all writes)");
    EXPECT_GE(synced, durable) << where;
    EXPECT_LE(written, done + 1) << where;
    if (HasFailure()) return;
    ASSERT_LT(fail_at, 5000u);
  }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndDelays, BackgroundCrashTest,
                         ::testing::Combine(::testing::Values(Format::kUnicode, Format::kAnsi),
                                            ::testing::Values(0, 1, 2, 3, 4)));

// A node copied as stored (NodeWriter::PutStoredTree): a crash at every point of the copy and
// its commit leaves a file that passes the check and holds the node whole or not at all.
TEST(CrashTestAsStored, EveryCrashPointLeavesTheCopyWholeOrAbsent) {
  constexpr Nid kCopy = 0x2024;
  StoredTree tree;
  Bytes image;
  {
    auto w = NodeWriter::Create(std::make_unique<MemoryFile>(Bytes{}), Format::kUnicode);
    ASSERT_TRUE(w.ok());
    const Nid sub[] = {0x61};
    const Nid deep[] = {0x61, 0x81};
    ASSERT_TRUE((*w)->PutStream(0x2004, {}, Counter(7, 3 * (*w)->MaxBlockData() + 9)).ok());
    ASSERT_TRUE((*w)->PutStream(0x2004, sub, Counter(8, 300)).ok());
    ASSERT_TRUE((*w)->PutStream(0x2004, deep, Counter(9, 20000)).ok());
    auto read = (*w)->ReadStoredTree(0x2004);
    ASSERT_TRUE(read.ok()) << read.status().message();
    tree = std::move(read).value();
    auto file = std::make_unique<MemoryFile>(Bytes{});
    MemoryFile* raw = file.get();
    auto target = NodeWriter::Create(std::move(file), Format::kUnicode);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE((*target)->PutStream(0x21, {}, Counter(0, 100)).ok());
    ASSERT_TRUE((*target)->Commit().ok());
    image = raw->data();
  }
  // The file holds the copy whole (returns true) or not at all, and passes the check.
  const auto expect_whole_or_absent = [&](const Bytes& file_image, const std::string& where) {
    bool present = false;
    [&] {
      MemoryFile check_file(file_image);
      const CheckReport r = CheckNodeDatabase(check_file);
      for (const auto& p : r.problems) ADD_FAILURE() << where << ": " << p;
      auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(file_image));
      ASSERT_TRUE(db.ok()) << where << ": " << db.status().message();
      auto node = (*db)->OpenNode(kCopy);
      if (!node.ok()) {
        ASSERT_EQ(node.status().code(), Code::kNotFound) << where;
        return;
      }
      present = true;
      EXPECT_EQ((*node)->ReadAll().value(), Counter(7, 3 * LayoutOf(Format::kUnicode).max_block_data() + 9)) << where;
      auto sub = (*node)->OpenSubnode(0x61);
      ASSERT_TRUE(sub.ok()) << where;
      EXPECT_EQ((*sub)->ReadAll().value(), Counter(8, 300)) << where;
      auto deep = (*sub)->OpenSubnode(0x81);
      ASSERT_TRUE(deep.ok()) << where;
      EXPECT_EQ((*deep)->ReadAll().value(), Counter(9, 20000)) << where;
    }();
    return present;
  };
  bool finished = false;
  std::uint64_t copies = 0;
  for (std::uint64_t fail_at = 1; !finished; ++fail_at) {
    auto file = std::make_unique<CrashingFile>(image, fail_at);
    CrashingFile* crash = file.get();
    auto w = NodeWriter::OpenForWriting(std::move(file));
    ASSERT_TRUE(w.ok());
    ++copies;
    const bool done = (*w)->PutStoredTree(kCopy, tree, 0x122).ok() && (*w)->Commit().ok();
    finished = done && !crash->crashed();
    const std::string where = "crash at operation " + std::to_string(fail_at);
    const bool synced = expect_whole_or_absent(crash->durable(), where + " (synced writes)");
    expect_whole_or_absent(crash->current(), where + " (all writes)");
    EXPECT_TRUE(!done || synced) << where;
    if (HasFailure()) return;
    ASSERT_LT(fail_at, 1000u);
  }
  EXPECT_GT(copies, 3u);
}

}  // namespace
}  // namespace pst

namespace pst {
namespace {

// Child process: opens the file and commits counters from the one it finds, forever (each
// commit returning before it is durable when `background`).
[[noreturn]] void CommitForever(const std::filesystem::path& path, bool background) {
  auto w = NodeWriter::OpenForWriting(path);
  if (!w.ok()) _exit(2);
  auto node = (*w)->OpenNode(0x21);
  std::uint32_t k = node.ok() ? CounterOf((*node)->ReadAll().value()) : 0;
  State ignored;
  while (true) {
    ++k;
    if (!RunCommit(**w, k, ignored, background).ok()) _exit(3);
  }
}

class KilledWriter : public ::testing::TestWithParam<bool> {};

TEST_P(KilledWriter, EveryKillLeavesACommittedPrefix) {
  const auto path = quarvel::test::Home() / "killed.pst";
  {
    auto w = NodeWriter::Create(path, Format::kUnicode);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Counter(0, 100)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  std::mt19937 random(12345);
  std::uint32_t last = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) CommitForever(path, GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    auto file = OpenPosixFileForReading(path);
    ASSERT_TRUE(file.ok());
    Bytes image = (*file)->Read(0, static_cast<std::size_t>((*file)->Size().value())).value();
    file->reset();
    const std::uint32_t k = ExpectCommittedPrefix(image, UINT32_MAX, "kill " + std::to_string(round));
    EXPECT_GE(k, last);
    last = k;
    if (HasFailure()) return;
  }
  EXPECT_GT(last, 0u);
}

INSTANTIATE_TEST_SUITE_P(DurableAndBackgroundCommits, KilledWriter, ::testing::Bool());

TEST(WriterLock, AnotherProcessCannotOpenAFileBeingWritten) {
  const auto path = quarvel::test::Home() / "locked.pst";
  auto w = NodeWriter::Create(path, Format::kUnicode);
  ASSERT_TRUE(w.ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool writer_locked = NodeWriter::OpenForWriting(path).status().code() == Code::kLocked;
    const bool reader_locked = NodeDatabase::Open(path).status().code() == Code::kLocked;
    _exit(writer_locked && reader_locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  w->reset();
  EXPECT_TRUE(NodeWriter::OpenForWriting(path).ok());
}

}  // namespace
}  // namespace pst
