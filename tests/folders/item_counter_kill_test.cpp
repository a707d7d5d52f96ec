// The item counter on a generated store with a large folder tree: the counting rules for marked
// and no-backup subfolders, and a counter killed in the middle of an entry, which publishes no
// partial count and leaves the store usable by the job thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/eid.h"
#include "folders/async_item_count.h"
#include "store_builder.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

constexpr int kSubfolders = 30;

quarvel::test::MessageSpec Message(const std::string& subject) { return {subject, "text", {}, {}, std::nullopt, {}}; }

class ItemCounterKillTest : public SourceStoreTest {
 protected:
  // "Big" (include-subfolders) holds kSubfolders folders of 2 messages, each with a child of
  // 1 message, then "Marked" (3 messages and a child) and "Skipped" (no-backup, 2 messages).
  std::filesystem::path SourceFile() override {
    quarvel::test::FolderSpec big;
    big.name = "Big";
    big.props = {mapi::PropValue::Bool(PR_HOLLIN_INCLUDESUB, true)};
    for (int i = 0; i < kSubfolders; ++i) {
      quarvel::test::FolderSpec child;
      child.name = "Child " + std::to_string(i);
      child.messages = {Message("c")};
      quarvel::test::FolderSpec sub;
      sub.name = "Sub " + std::to_string(i);
      sub.messages = {Message("a"), Message("b")};
      sub.subfolders = {child};
      big.subfolders.push_back(sub);
    }
    quarvel::test::FolderSpec below;
    below.name = "Below";
    below.messages = {Message("d")};
    quarvel::test::FolderSpec marked;
    marked.name = "Marked";
    marked.props = {mapi::PropValue::Long(PR_HOLLIN, 1)};
    marked.messages = {Message("e"), Message("f"), Message("g")};
    marked.subfolders = {below};
    quarvel::test::FolderSpec skipped;
    skipped.name = "Skipped";
    skipped.props = {mapi::PropValue::Bool(PR_HOLLIN_NOBACKUP, true)};
    skipped.messages = {Message("h"), Message("i")};
    big.subfolders.push_back(marked);
    big.subfolders.push_back(skipped);

    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
    builder.Add(big);
    const auto file = quarvel::test::Home() / "generated" / "big.pst";
    std::filesystem::create_directories(file.parent_path());
    std::string why;
    EXPECT_EQ(builder.Build(file, &why), S_OK) << why;
    return file;
  }

  void AddEntry(const std::string& path) {
    OwnedBinary id;
    ASSERT_EQ(_job->GetEntryID(Folder(path).Get(), &id), S_OK) << path;
    auto eid = std::make_unique<EID>();
    eid->OwnEID(std::move(id));
    _source->_EIDsToBackup.Add(std::move(eid));
  }
  std::int32_t Count(std::int32_t i) const { return _source->_EIDsToBackup.GetAt(i)->_nbMaxItems.load(); }

  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _counterTrace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
};

TEST_F(ItemCounterKillTest, MarkedAndNoBackupSubfoldersAreLeftOutOfTheirParentsCount) {
  AddEntry("Big");
  AddEntry("Big/Marked");
  AddEntry("Big/Skipped");
  AsyncItemCount counter(_counterTrace, _source->_msgStore, &_source->_EIDsToBackup);
  ASSERT_TRUE(counter.Launch());
  counter.Wait();
  // Big and its 2 x 30 folders with 3 messages per pair; Marked and Skipped stay out.
  EXPECT_EQ(Count(0), 1 + kSubfolders * (1 + 2 + 1 + 1));
  // An entry's own folder is counted whatever its marking; without include-subfolders only
  // the folder itself.
  EXPECT_EQ(Count(1), 1 + 3);
  EXPECT_EQ(Count(2), 1 + 2);
  EXPECT_TRUE(_counterTrace->Has("Count done !"));
}

TEST_F(ItemCounterKillTest, ACounterKilledInTheMiddleOfAnEntryPublishesNoPartialCount) {
  AddEntry("Big");
  AddEntry("Big/Marked");
  std::atomic<int> folders{0};
  std::atomic<bool> reached{false};
  std::atomic<bool> killing{false};
  // Holds the worker on its tenth folder until the job thread has asked it to stop.
  _counterTrace->SetHook([&](const TAVTraceNetNS::TraceLine& line) {
    if (line.text.rfind("TOTAL : ", 0) != 0 || ++folders != 10) return;
    reached = true;
    while (!killing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  AsyncItemCount counter(_counterTrace, _source->_msgStore, &_source->_EIDsToBackup);
  ASSERT_TRUE(counter.Launch());
  for (int i = 0; i < 5000 && !reached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reached);
  killing = true;
  EXPECT_TRUE(counter.Kill());
  _counterTrace->SetHook(nullptr);

  EXPECT_EQ(Count(0), -1);
  EXPECT_EQ(Count(1), -1);
  EXPECT_TRUE(_counterTrace->Has(" abort asked ! "));
  EXPECT_FALSE(_counterTrace->Has("Count done !"));
  EXPECT_LT(folders.load(), 2 * kSubfolders);
  // The store the counter shared is still the job's to use.
  EXPECT_NE(Folder("Big/Sub 29/Child 29").Get(), nullptr);
  EXPECT_TRUE(counter.Kill());
}

}  // namespace
}  // namespace QuarvelBackup::test
