// Grouped commits of the PST service: a process killed while changing a store leaves a file
// that passes the checks and holds a prefix of its changes (every change before a SaveChanges
// that returned included); a change that fails is undone alone, the earlier changes of its group
// staying.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mapi/fault_injection.h"
#include "pst_service_fixture.h"
#include "sound_file.h"
#include "store_builder.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

constexpr std::uint32_t kDurable = 0x80000000u;  // in the child's log: every change up to this one was saved

class PstGroupCommitTest : public PstServiceTest {
 protected:
  void SetUp() override {
    PstServiceTest::SetUp();
    _file = TempDir() / "new.pst";
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(_file)), S_OK);
  }
  void TearDown() override {
    testing::ClearFaults();
    PstServiceTest::TearDown();
  }

  ComPtr<IMAPIFolder> Top(IMsgStore* store) {
    Buffer<SPropValue> top;
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.Out()), S_OK);
    if (!top) return {};
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb), nullptr,
                               MAPI_BEST_ACCESS, &type, unk.Out()),
              S_OK);
    return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.Detach()));
  }

  // The names of folder's subfolders but "Deleted Items", which every new store has.
  static std::set<std::string> SubfolderNames(IMAPIFolder* folder) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetHierarchyTable(0, table.Out()), S_OK);
    std::set<std::string> names;
    ULONG count = 0;
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    if (count == 0) return names;
    RowSet rows;
    for (const auto& row : AllRows(table.Get(), {PR_DISPLAY_NAME_A}, &rows)) names.insert(row[0].Value.lpszA);
    names.erase("Deleted Items");
    return names;
  }

  static ULONG ContentCount(IMAPIFolder* folder) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    ULONG count = 0;
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    return count;
  }


  // A writer process killed while it makes changes leaves a prefix of them (see the tests).
  // `groupAge`: the age rule's setting in the writer (0: every change commits a group).
  void KillAWriterAndExpectAPrefix(std::optional<std::chrono::milliseconds> groupAge);

  std::filesystem::path _file;
};

void PstGroupCommitTest::KillAWriterAndExpectAPrefix(std::optional<std::chrono::milliseconds> groupAge) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: folders f0, f1, ... one change each, logged when made; every 97th change
    // is followed by SaveChanges of the top folder, logged as saved once it returns.
    ::close(pipeEnds[0]);
    auto store = OpenStore(MDB_WRITE);
    auto top = store ? Top(store.Get()) : ComPtr<IMAPIFolder>();
    if (!top) ::_exit(2);
    if (groupAge) {
      auto open = Provider()->Registry()->Open(_file.string(), true);
      if (!open.ok()) ::_exit(6);
      (*open)->SetGroupAge(*groupAge);
    }
    for (std::uint32_t i = 0; i < 100000; ++i) {
      std::string name = "f";  // built by appends: g++ 12 -O3 warns falsely (-Wrestrict) on "f" + std::to_string(i)
      name += std::to_string(i);
      ComPtr<IMAPIFolder> made;
      if (FAILED(top->CreateFolder(FOLDER_GENERIC, name.c_str(), nullptr, nullptr, 0, made.Out()))) ::_exit(3);
      std::uint32_t entry = i;
      if (i % 97 == 96) {
        if (FAILED(top->SaveChanges(KEEP_OPEN_READWRITE))) ::_exit(4);
        entry |= kDurable;
      }
      if (::write(pipeEnds[1], &entry, sizeof entry) != sizeof entry) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  // Kill the writer past its first full group and a few saves.
  std::uint32_t last = 0;
  std::int64_t saved = -1;
  std::uint32_t entry = 0;
  while (::read(pipeEnds[0], &entry, sizeof entry) == sizeof entry) {
    last = entry & ~kDurable;
    if ((entry & kDurable) != 0) saved = last;
    if (last >= 300) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The writer runs ahead of this reader: changes it logged before the kill may still be in the
  // pipe, and they were made.
  while (::read(pipeEnds[0], &entry, sizeof entry) == sizeof entry) {
    last = entry & ~kDurable;
    if ((entry & kDurable) != 0) saved = last;
  }
  ::close(pipeEnds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
  ASSERT_GE(last, 300u);

  ExpectSoundFile(_file);
  auto store = OpenStore(0);
  auto top = Top(store.Get());
  ASSERT_TRUE(top);
  const std::set<std::string> names = SubfolderNames(top.Get());
  // f0 .. f(n-1): a prefix, holding every saved change and nothing that was not made.
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(names.count("f" + std::to_string(i)), 1u) << "f" << i;
  EXPECT_GE(static_cast<std::int64_t>(n), saved + 1);
  EXPECT_LE(n, last + 2u);  // the change under way at the kill may have landed
}

TEST_F(PstGroupCommitTest, AKilledWriterLeavesAPrefixOfItsChanges) { KillAWriterAndExpectAPrefix(std::nullopt); }

// Each change commits its group by the age rule, and such commits return before they are
// durable: the kill lands while syncs and headers of groups are under way.
TEST_F(PstGroupCommitTest, AKilledWriterWhoseGroupsCommitInTheBackgroundLeavesAPrefixOfItsChanges) {
  KillAWriterAndExpectAPrefix(std::chrono::milliseconds(0));
}

TEST_F(PstGroupCommitTest, AFailedChangeIsUndoneAloneAndTheEarlierChangesOfItsGroupStay) {
  {
    auto store = OpenStore(MDB_WRITE);
    auto top = Top(store.Get());
    ASSERT_TRUE(top);
    ComPtr<IMAPIFolder> made;
    ComPtr<IMAPIFolder> b;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "a", nullptr, nullptr, 0, made.Out()), S_OK);
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "b", nullptr, nullptr, 0, b.Out()), S_OK);
    // Written whole, then failing: the folder and its row in the top folder are undone.
    testing::FailNthCall("PstService::Change", 1, MAPI_E_CALL_FAILED);
    EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, "c", nullptr, nullptr, 0, made.Out()), MAPI_E_DISK_ERROR);
    EXPECT_EQ(SubfolderNames(top.Get()), (std::set<std::string>{"a", "b"}));
    // A new message whose save fails is not in the folder; a message saved later is.
    for (const bool fail : {true, false}) {
      ComPtr<IMessage> message;
      ASSERT_EQ(b->CreateMessage(nullptr, 0, message.Out()), S_OK);
      std::string subject = fail ? "lost" : "kept";
      SPropValue value{};
      value.ulPropTag = PR_SUBJECT_A;
      value.Value.lpszA = subject.data();
      ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
      if (fail) testing::FailNthCall("PstService::Change", 1, MAPI_E_CALL_FAILED);
      EXPECT_EQ(message->SaveChanges(0), fail ? MAPI_E_DISK_ERROR : S_OK);
    }
    EXPECT_EQ(ContentCount(b.Get()), 1u);
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "d", nullptr, nullptr, 0, made.Out()), S_OK);
    ULONG flags = 0;
    EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
  }
  _session->Logoff(0, 0, 0);
  _session.Reset();
  ExpectSoundFile(_file);
  auto store = OpenStore(0);
  auto top = Top(store.Get());
  EXPECT_EQ(SubfolderNames(top.Get()), (std::set<std::string>{"a", "b", "d"}));
}

// The backup engine copies one message per CopyMessages call: the calls share the ordinary group,
// committed by its rules (here the target folder's SaveChanges), not one commit per call.
TEST_F(PstGroupCommitTest, OneMessageCopyMessagesCallsShareOneGroupCommittedAtSaveChanges) {
  const auto source = TempDir() / "source.pst";
  quarvel::test::FolderSpec box;
  box.name = "Box";
  for (int i = 0; i < 40; ++i) {
    quarvel::test::MessageSpec message;
    message.subject = "m" + std::to_string(i);
    message.recipients = {{"Ann", "ann@example.com"}};
    message.attachments = {{"a.txt", Bytes(100, 'a')}};
    box.messages.push_back(message);
  }
  quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
  builder.Add(box);
  std::string why;
  ASSERT_EQ(builder.Build(source, &why), S_OK) << why;
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(source)), S_OK);

  auto target = OpenStore(MDB_WRITE, 0);
  auto from = OpenStore(0, 1);
  ASSERT_TRUE(target && from);
  auto destination = Top(target.Get());
  auto sourceTop = Top(from.Get());
  ComPtr<IMAPITable> hierarchy;
  ASSERT_EQ(sourceTop->GetHierarchyTable(0, hierarchy.Out()), S_OK);
  RowSet folderRows;
  const auto folders = AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A}, &folderRows);
  ComPtr<IMAPIFolder> sourceBox;
  for (const auto& row : folders) {
    if (std::string(row[1].Value.lpszA) != "Box") continue;
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    ASSERT_EQ(from->OpenEntry(row[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(row[0].Value.bin.lpb), nullptr, 0, &type,
                              unk.Out()),
              S_OK);
    sourceBox = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.Detach()));
  }
  ASSERT_TRUE(sourceBox);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(sourceBox->GetContentsTable(0, contents.Out()), S_OK);
  RowSet rows;
  std::vector<SBinary> ids;
  for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) ids.push_back(row[0].Value.bin);
  ASSERT_EQ(ids.size(), 40u);

  auto open = Provider()->Registry()->Open(_file.string(), true);
  ASSERT_TRUE(open.ok());
  // Only the group's size and SaveChanges commit here, however long the copies take.
  (*open)->SetGroupAge(std::chrono::hours(1));
  const std::size_t before = (*open)->Commits();
  for (SBinary& id : ids) {
    ENTRYLIST one{1, &id};
    ASSERT_EQ(sourceBox->CopyMessages(&one, nullptr, destination.Get(), 0, nullptr, 0), S_OK);
  }
  EXPECT_EQ((*open)->Commits(), before);
  EXPECT_EQ(ContentCount(destination.Get()), 40u);  // the group is read through before its commit
  ASSERT_EQ(destination->SaveChanges(0), S_OK);
  EXPECT_EQ((*open)->Commits(), before + 1);
  // A call of many messages joins the group too; the group's size limit still commits.
  ENTRYLIST all{static_cast<ULONG>(ids.size()), ids.data()};
  for (std::size_t n = 40; n < pst_provider::OpenPst::kGroupChanges; n += 40) {
    ASSERT_EQ(sourceBox->CopyMessages(&all, nullptr, destination.Get(), 0, nullptr, 0), S_OK);
  }
  EXPECT_EQ((*open)->Commits(), before + 1);
  ASSERT_EQ(sourceBox->CopyMessages(&all, nullptr, destination.Get(), 0, nullptr, 0), S_OK);
  EXPECT_EQ((*open)->Commits(), before + 2);
  EXPECT_EQ(ContentCount(destination.Get()), 40u * (pst_provider::OpenPst::kGroupChanges / 40 + 2));
}

}  // namespace
}  // namespace mapi::test
