// Savepoints of the node writer: undoing to one drops exactly the changes made after it and
// keeps the earlier uncommitted ones, whatever the changes did to blocks, reference counts and
// space; the file committed afterwards passes the check, leaks nothing, and a crash at any
// point of such a run leaves a committed state that never holds an undone change.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_writer.h"

namespace pst {
namespace {

// A file in memory whose writes land at once (`current`) and become durable (`durable`) at
// Sync. Operation number `fail_at` (writes, syncs and truncations counted from 1) and every
// one after it fail; FailFrom moves that point, 0 never fails.
class TestFile : public RandomAccessFile {
 public:
  explicit TestFile(Bytes image, std::uint64_t fail_at = 0) : _current(image), _durable(std::move(image)), _fail_at(fail_at) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    if (offset >= _current.size()) return Bytes{};
    const auto end = std::min<std::uint64_t>(_current.size(), offset + n);
    return Bytes(_current.begin() + static_cast<std::ptrdiff_t>(offset), _current.begin() + static_cast<std::ptrdiff_t>(end));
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

  void FailFrom(std::uint64_t ops_from_now) { _fail_at = ops_from_now == 0 ? 0 : _ops + ops_from_now; }
  bool crashed() const { return _fail_at != 0 && _ops >= _fail_at; }
  const Bytes& durable() const { return _durable; }
  const Bytes& current() const { return _current; }

 private:
  Status Step() {
    ++_ops;
    if (_fail_at != 0 && _ops >= _fail_at) return Status(Code::kIoError, "injected failure");
    return Status::Ok();
  }
  Bytes _current;
  Bytes _durable;
  std::uint64_t _fail_at;
  std::uint64_t _ops = 0;
};

Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

constexpr Nid kSub = 0x61;
const Nid kSubPath[] = {kSub};

// What the writer should hold: each node's data and, when it has one, its subnode's.
struct Model {
  std::map<Nid, Bytes> data;
  std::map<Nid, Bytes> sub;
  bool operator==(const Model&) const = default;
};

std::string Problems(const CheckReport& r) {
  std::string s;
  for (const auto& p : r.problems) s += p + "\n";
  return s;
}

// The nodes of `db` are those of `m`.
void ExpectHolds(NodeDatabase& db, const Model& m, const std::string& where) {
  auto all = db.AllNodes();
  ASSERT_TRUE(all.ok()) << where;
  ASSERT_EQ(all->size(), m.data.size()) << where;
  for (const auto& [nid, bytes] : m.data) {
    auto node = db.OpenNode(nid);
    ASSERT_TRUE(node.ok()) << where << ": node " << nid << ": " << node.status().message();
    auto read = (*node)->ReadAll();
    ASSERT_TRUE(read.ok()) << where << ": node " << nid << ": " << read.status().message();
    EXPECT_EQ(*read, bytes) << where << ": node " << nid;
    const auto sub = m.sub.find(nid);
    auto opened = (*node)->OpenSubnode(kSub);
    if (sub == m.sub.end()) {
      EXPECT_FALSE(opened.ok()) << where << ": node " << nid << " has a subnode it should not";
      continue;
    }
    ASSERT_TRUE(opened.ok()) << where << ": node " << nid << ": " << opened.status().message();
    EXPECT_EQ((*opened)->ReadAll().value(), sub->second) << where << ": subnode of " << nid;
  }
}

// The image passes the check and holds `m`.
void ExpectCleanFile(const Bytes& image, const Model& m, const std::string& where) {
  MemoryFile check_file(image);
  const CheckReport r = CheckNodeDatabase(check_file);
  EXPECT_TRUE(r.problems.empty()) << where << ": " << Problems(r);
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(image));
  ASSERT_TRUE(db.ok()) << where << ": " << db.status().message();
  ExpectHolds(**db, m, where);
}

class SavepointTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    auto file = std::make_unique<TestFile>(Bytes{});
    _file = file.get();
    auto w = NodeWriter::Create(std::move(file), GetParam());
    ASSERT_TRUE(w.ok()) << w.status().message();
    _w = std::move(w).value();
  }
  std::size_t Block() const { return _w->MaxBlockData(); }

  TestFile* _file = nullptr;
  std::unique_ptr<NodeWriter> _w;
};

// A (kept), savepoint, B (a change that fails half-way after others that succeeded), undone,
// C, Commit: the file holds A and C. B rewrote and deleted nodes A made and freed and took
// space; all of it comes back.
TEST_P(SavepointTest, UndoingAFailedGroupMemberKeepsTheChangesBeforeIt) {
  Model m;
  ASSERT_TRUE(_w->PutStream(0x40, {}, Pattern(3 * Block(), 1)).ok());
  ASSERT_TRUE(_w->PutStream(0x40, kSubPath, Pattern(50, 2)).ok());
  ASSERT_TRUE(_w->PutStream(0x60, {}, Pattern(100, 3)).ok());
  ASSERT_TRUE(_w->Commit().ok());
  // A: uncommitted.
  ASSERT_TRUE(_w->PutStream(0x80, {}, Pattern(2 * Block() + 7, 4)).ok());
  ASSERT_TRUE(_w->PutStream(0x40, {}, Pattern(3 * Block(), 5)).ok());
  m.data = {{0x40, Pattern(3 * Block(), 5)}, {0x60, Pattern(100, 3)}, {0x80, Pattern(2 * Block() + 7, 4)}};
  m.sub = {{0x40, Pattern(50, 2)}};
  const auto sp = _w->Savepoint();
  ASSERT_TRUE(sp.ok()) << sp.status().message();
  // B: frees blocks of A's and of committed nodes, takes new space, then fails half-way.
  ASSERT_TRUE(_w->Delete(0x80, {}).ok());
  ASSERT_TRUE(_w->Delete(0x40, kSubPath).ok());
  ASSERT_TRUE(_w->PutStream(0x40, {}, Pattern(Block() / 2, 6)).ok());
  ASSERT_TRUE(_w->PutStream(0xA0, {}, Pattern(5 * Block(), 7)).ok());
  ExpectHolds(*_w, {{{0x40, Pattern(Block() / 2, 6)}, {0x60, Pattern(100, 3)}, {0xA0, Pattern(5 * Block(), 7)}}, {}},
              "inside B");
  _file->FailFrom(2);
  EXPECT_FALSE(_w->PutStream(0x60, {}, Pattern(4 * Block(), 8)).ok());
  _file->FailFrom(0);
  EXPECT_EQ(_w->Commit().code(), Code::kInvalidArgument);  // the half-made change is refused
  EXPECT_FALSE(_w->Savepoint().ok());
  ASSERT_TRUE(_w->RollbackToSavepoint(*sp).ok());
  ExpectHolds(*_w, m, "after the undo");
  // C, then the savepoint is still there to undo to again.
  ASSERT_TRUE(_w->PutStream(0xC0, {}, Pattern(Block() + 1, 9)).ok());
  ASSERT_TRUE(_w->PutStream(0x60, kSubPath, Pattern(10, 10)).ok());
  m.data[0xC0] = Pattern(Block() + 1, 9);
  m.sub[0x60] = Pattern(10, 10);
  ASSERT_TRUE(_w->ReleaseSavepoint(*sp).ok());
  EXPECT_EQ(_w->RollbackToSavepoint(*sp).code(), Code::kNotFound);
  ASSERT_TRUE(_w->Commit().ok());
  ExpectHolds(*_w, m, "after commit");
  ExpectCleanFile(_file->current(), m, "committed");
}

// Copies as stored reach the file joined with the bytes of the next change that writes: when
// that write fails, undoing the failed change keeps the copies made before it (their bytes are
// written again), and the commit holds them.
TEST_P(SavepointTest, AFailedWriteOfEarlierCopiesAsStoredIsUndoneWithTheChangeItFailed) {
  Model m;
  ASSERT_TRUE(_w->PutStream(0x40, {}, Pattern(2 * Block() + 5, 1)).ok());
  ASSERT_TRUE(_w->PutStream(0x40, kSubPath, Pattern(300, 2)).ok());
  ASSERT_TRUE(_w->Commit().ok());
  const auto tree = _w->ReadStoredTree(0x40);
  ASSERT_TRUE(tree.ok()) << tree.status().message();
  for (const Nid nid : {Nid{0x40}, Nid{0x80}, Nid{0xA0}, Nid{0xC0}}) {
    if (nid != 0x40) {
      ASSERT_TRUE(_w->PutStoredTree(nid, *tree, 0).ok());
    }
    m.data[nid] = Pattern(2 * Block() + 5, 1);
    m.sub[nid] = Pattern(300, 2);
  }
  const auto sp = _w->Savepoint();
  ASSERT_TRUE(sp.ok());
  _file->FailFrom(1);
  EXPECT_EQ(_w->PutStream(0x60, {}, Pattern(100, 3)).code(), Code::kIoError);
  _file->FailFrom(0);
  ASSERT_TRUE(_w->RollbackToSavepoint(*sp).ok());
  ExpectHolds(*_w, m, "after the undo");
  ASSERT_TRUE(_w->Commit().ok());
  ExpectCleanFile(_file->durable(), m, "committed");
}

// Random runs of changes, reads, savepoints (nested and consecutive), undos, releases,
// commits and rollbacks, against a model: after every step the writer reads what the model
// holds, and every committed file passes the check.
TEST_P(SavepointTest, RandomRunsMatchTheModel) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SetUp();
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Model m;
    Model committed;
    std::vector<std::pair<SavepointId, Model>> held;
    const std::string where = "seed " + std::to_string(seed);
    for (int step = 0; step < 160 && !HasFailure(); ++step) {
      const Nid nid = static_cast<Nid>(0x40 + 32 * pick(8));
      const std::string at = where + " step " + std::to_string(step);
      switch (pick(12)) {
        case 0:
        case 1:
        case 2: {
          const std::size_t sizes[] = {0, 1, 300, Block(), Block() + 1, 3 * Block() + 17};
          const Bytes data = Pattern(sizes[pick(6)], static_cast<std::uint32_t>(rng()));
          ASSERT_TRUE(_w->PutStream(nid, {}, data).ok()) << at;
          m.data[nid] = data;
          break;
        }
        case 3: {
          const Bytes data = Pattern(pick(2) ? 40 : 2 * Block(), static_cast<std::uint32_t>(rng()));
          ASSERT_TRUE(_w->PutStream(nid, kSubPath, data).ok()) << at;
          m.data.try_emplace(nid);
          m.sub[nid] = data;
          break;
        }
        case 4:
          if (m.data.count(nid)) {
            const bool whole = pick(2) || !m.sub.count(nid);
            ASSERT_TRUE(whole ? _w->Delete(nid, {}).ok() : _w->Delete(nid, kSubPath).ok()) << at;
            if (whole) m.data.erase(nid);
            m.sub.erase(nid);
          }
          break;
        case 5:
        case 6: {
          const auto sp = _w->Savepoint();
          ASSERT_TRUE(sp.ok()) << at;
          held.emplace_back(*sp, m);
          break;
        }
        case 7:
        case 8:
          if (!held.empty()) {
            const std::size_t i = pick(held.size());
            ASSERT_TRUE(_w->RollbackToSavepoint(held[i].first).ok()) << at;
            m = held[i].second;
            held.resize(i + 1);
          }
          break;
        case 9:
          if (!held.empty()) {
            const std::size_t i = pick(held.size());
            ASSERT_TRUE(_w->ReleaseSavepoint(held[i].first).ok()) << at;
            held.resize(i);
          }
          break;
        case 10:
          if (pick(3) == 0) {
            ASSERT_TRUE(_w->Rollback().ok()) << at;
            m = committed;
          } else {
            ASSERT_TRUE(_w->Commit().ok()) << at;
            committed = m;
            ExpectCleanFile(_file->current(), m, at);
          }
          for (const auto& [id, ignored] : held) EXPECT_EQ(_w->RollbackToSavepoint(id).code(), Code::kNotFound) << at;
          held.clear();
          break;
        default:
          ExpectHolds(*_w, m, at);
          break;
      }
    }
    ASSERT_TRUE(_w->Commit().ok()) << where;
    ExpectCleanFile(_file->current(), m, where + " end");
  }
}

// Each commit k: a savepoint, node 0x21 set to k, an inner savepoint, a change B (a large new
// node, an older node deleted) undone, then C (node 0x40 + 32k with a subnode). A failure at
// any write or sync leaves a file that passes the check and holds the state after some commit
// up to the one under way, never a B.
TEST_P(SavepointTest, EveryCrashPointLeavesACommittedPrefixWithoutUndoneChanges) {
  constexpr std::uint32_t kCommits = 4;
  const auto state_after = [this](std::uint32_t k) {
    Model s;
    s.data[0x21] = Pattern(k % 2 ? 100 : 2 * Block() + 5, k);
    for (std::uint32_t j = 1; j <= k; ++j) {
      s.data[0x40 + 32 * j] = Pattern(50, 100 + j);
      s.sub[0x40 + 32 * j] = Pattern(30, 200 + j);
    }
    return s;
  };
  const auto run = [this](NodeWriter& w, std::uint32_t k) -> Status {
    PST_ASSIGN_OR_RETURN(const SavepointId outer, w.Savepoint());
    PST_RETURN_IF_ERROR(w.PutStream(0x21, {}, Pattern(k % 2 ? 100 : 2 * Block() + 5, k)));
    PST_ASSIGN_OR_RETURN(const SavepointId inner, w.Savepoint());
    PST_RETURN_IF_ERROR(w.PutStream(0x2000 + 32 * k, {}, Pattern(3 * Block(), 300 + k)));
    if (k > 1) PST_RETURN_IF_ERROR(w.Delete(0x40 + 32 * (k - 1), {}));
    PST_RETURN_IF_ERROR(w.RollbackToSavepoint(inner));
    PST_RETURN_IF_ERROR(w.PutStream(0x40 + 32 * k, {}, Pattern(50, 100 + k)));
    PST_RETURN_IF_ERROR(w.PutStream(0x40 + 32 * k, kSubPath, Pattern(30, 200 + k)));
    PST_RETURN_IF_ERROR(w.ReleaseSavepoint(outer));
    return w.Commit();
  };
  ASSERT_TRUE(_w->PutStream(0x21, {}, Pattern(2 * Block() + 5, 0)).ok());
  ASSERT_TRUE(_w->Commit().ok());
  const Bytes image = _file->current();
  // Which commit an image holds: the one whose state it matches.
  const auto committed_in = [&](const Bytes& img, const std::string& where) -> int {
    MemoryFile check_file(img);
    const CheckReport r = CheckNodeDatabase(check_file);
    EXPECT_TRUE(r.problems.empty()) << where << ": " << Problems(r);
    auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(img));
    if (!db.ok()) {
      ADD_FAILURE() << where << ": " << db.status().message();
      return -1;
    }
    for (std::uint32_t k = 0; k <= kCommits; ++k) {
      auto node = (*db)->OpenNode(0x21);
      if (!node.ok() || (*node)->ReadAll().value() != state_after(k).data[0x21]) continue;
      ExpectHolds(**db, state_after(k), where + ", commit " + std::to_string(k));
      return static_cast<int>(k);
    }
    ADD_FAILURE() << where << ": node 0x21 matches no commit";
    return -1;
  };
  bool finished = false;
  for (std::uint64_t fail_at = 1; !finished && !HasFailure(); ++fail_at) {
    ASSERT_LT(fail_at, 5000u);
    auto file = std::make_unique<TestFile>(image, fail_at);
    TestFile* crash = file.get();
    auto w = NodeWriter::OpenForWriting(std::move(file));
    ASSERT_TRUE(w.ok());
    std::uint32_t done = 0;
    for (std::uint32_t k = 1; k <= kCommits && run(**w, k).ok(); ++k) done = k;
    finished = done == kCommits && !crash->crashed();
    const std::string where = "failure at operation " + std::to_string(fail_at);
    const int synced = committed_in(crash->durable(), where + " (synced writes)");
    const int written = committed_in(crash->current(), where + " (all writes)");
    EXPECT_GE(synced, static_cast<int>(done)) << where;
    EXPECT_LE(written, static_cast<int>(done) + 1) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SavepointTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst
