// Commits that return before they are durable: a failure of their syncs or header reaches the
// next call with its own code and reason and leaves the writer as a failed commit does; a
// writer by path commits on a thread while its changes go on, reads see every change, and the
// file holds every commit once the writer waited or closed; Rollback goes back to the last
// commit even while it is under way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "pst/ndb/check.h"
#include "pst/ndb/commit_syncer.h"
#include "pst/ndb/file.h"
#include "pst/ndb/node_writer.h"
#include "tests/pst/ndb/delayed_syncer.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

Bytes Filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// A file in memory whose syncs fail with kNoSpace once `fail_syncs` is set. Its bytes live in
// the shared state, so a test reads them after the writer is gone.
struct SyncSwitch {
  explicit SyncSwitch(Bytes image) : file(std::move(image)) {}
  MemoryFile file;
  bool fail_syncs = false;
};

class SyncFailingFile : public RandomAccessFile {
 public:
  explicit SyncFailingFile(std::shared_ptr<SyncSwitch> state) : _state(std::move(state)) {}
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override { return _state->file.Read(offset, n); }
  Result<std::uint64_t> Size() override { return _state->file.Size(); }
  Status Write(std::uint64_t offset, const Bytes& data) override { return _state->file.Write(offset, data); }
  Status Truncate(std::uint64_t size) override { return _state->file.Truncate(size); }
  Status Sync() override {
    if (_state->fail_syncs) return Status(Code::kNoSpace, "injected: no room left to sync");
    return Status::Ok();
  }

 private:
  std::shared_ptr<SyncSwitch> _state;
};

// The durable end of each commit runs when the writer next asks whether it finished (each
// change asks before it writes), or, with `at_wait`, only when the writer waits.
std::unique_ptr<CommitSyncer> LateSyncer(bool at_wait) {
  return std::make_unique<test::DelayedSyncer>(at_wait ? 0 : 1);
}

Bytes NewFileWithNode(Nid nid, const Bytes& data) {
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* raw = file.get();
  auto w = NodeWriter::Create(std::move(file), Format::kUnicode);
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE((*w)->PutStream(nid, {}, data).ok());
  EXPECT_TRUE((*w)->Commit().ok());
  return raw->data();
}

Bytes ReadNode(NodeDatabase& db, Nid nid) {
  auto node = db.OpenNode(nid);
  if (!node.ok()) return {};
  auto all = (*node)->ReadAll();
  return all.ok() ? *all : Bytes{};
}

struct FailureCase {
  const char* name;
  bool at_wait;          // the failing end runs at the next commit's wait, not at the next change
  bool reported_by_put;  // so the next change reports it (else the next commit does)
};

class BackgroundFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BackgroundFailureTest, ReachesTheNextCallWithItsReasonAndTheWriterMustBeReopened) {
  const FailureCase c = GetParam();
  const Bytes image = NewFileWithNode(0x21, Filled(100, 1));
  auto state = std::make_shared<SyncSwitch>(image);
  auto w = NodeWriter::OpenForWriting(std::make_unique<SyncFailingFile>(state), LateSyncer(c.at_wait));
  ASSERT_TRUE(w.ok()) << w.status().message();
  ASSERT_TRUE((*w)->PutStream(0x21, {}, Filled(100, 2)).ok());
  state->fail_syncs = true;
  ASSERT_TRUE((*w)->CommitInBackground().ok());  // written; its syncs are still to come

  const Status put = (*w)->PutStream(0x22, {}, Filled(50, 3));
  const Status first = c.reported_by_put ? put : (*w)->Commit();
  if (!c.reported_by_put) {
    EXPECT_TRUE(put.ok()) << put.message();
  }
  EXPECT_EQ(first.code(), Code::kNoSpace) << first.message();
  EXPECT_NE(first.message().find("no room left to sync"), std::string::npos) << first.message();
  // From then on the writer refuses everything, saying why, as after a failed commit.
  for (const Status& later : {(*w)->PutStream(0x23, {}, Filled(10, 4)), (*w)->Commit(), (*w)->WaitForCommit(),
                              (*w)->Rollback()}) {
    EXPECT_FALSE(later.ok());
    EXPECT_NE(later.message().find("an earlier commit failed: reopen the file"), std::string::npos)
        << later.message();
  }
  EXPECT_FALSE((*w)->OpenNode(0x21).ok());
  w->reset();
  // Reopened, the file is sound and as of one of the two commits, without the later change.
  MemoryFile check_file(state->file.data());
  const CheckReport r = CheckNodeDatabase(check_file);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(state->file.data()));
  ASSERT_TRUE(db.ok()) << db.status().message();
  const Bytes kept = ReadNode(**db, 0x21);
  EXPECT_TRUE(kept == Filled(100, 1) || kept == Filled(100, 2));
  EXPECT_EQ((*db)->OpenNode(0x22).status().code(), Code::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundFailureTest,
                         ::testing::Values(FailureCase{"AtTheNextChange", false, true},
                                           FailureCase{"AtTheNextCommit", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer by path: commits in the background while changes and reads go on, Rollback back to
// the last of them, and the file holds every commit once the writer is gone.
TEST(BackgroundCommit, AWriterByPathKeepsEveryCommitAndRollsBackToTheLast) {
  const auto path = quarvel::test::Home() / "background.pst";
  {
    auto w = NodeWriter::Create(path, Format::kUnicode);
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (std::uint8_t k = 1; k <= 8; ++k) {
      // Node 0x21 changes every time (its old blocks are freed once the commit is durable),
      // a new node is added every time.
      ASSERT_TRUE((*w)->PutStream(0x21, {}, Filled(3 * (*w)->MaxBlockData(), k)).ok());
      ASSERT_TRUE((*w)->PutStream(0x40 + 32u * k, {}, Filled(200, k)).ok());
      EXPECT_EQ(ReadNode(**w, 0x21), Filled(3 * (*w)->MaxBlockData(), k));
      ASSERT_TRUE((*w)->CommitInBackground().ok());
    }
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Filled(10, 99)).ok());
    ASSERT_TRUE((*w)->Rollback().ok());
    EXPECT_EQ(ReadNode(**w, 0x21), Filled(3 * (*w)->MaxBlockData(), 8));
    ASSERT_TRUE((*w)->PutStream(0x21, {}, Filled(10, 9)).ok());
    ASSERT_TRUE((*w)->CommitInBackground().ok());
  }
  const CheckReport r = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  auto db = NodeDatabase::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(ReadNode(**db, 0x21), Filled(10, 9));
  for (std::uint8_t k = 1; k <= 8; ++k) EXPECT_EQ(ReadNode(**db, 0x40 + 32u * k), Filled(200, k)) << int{k};
}

}  // namespace
}  // namespace pst
