// Whole backup and migration jobs on real PST files, checked with independent readers: what
// lands in the target, what a second run copies, what a changed message does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/folders/folder_job_support.h"
#include "tests/support/readpst.h"

namespace QuarvelBackup::test {
namespace {

namespace fs = std::filesystem;

// Runs whole backup jobs on a copy of the enron PST file and compares source and target through
// readpst and the messages in the trace. The fixture's Run backs a source up into one folder below
// the test home, ReadpstView boils a PST file down to multisets of messages and attachments, and
// Missing turns a difference into text that must be empty. The three runs build on each other, so
// their order matters: the first fills the target, the second finds all of it there, and the third
// follows an edit of the source by ChangeOneMessage.
bool HaveTool(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What readpst sees of a PST file: per folder (path below the store's own folder), the subjects
// of its messages and the bytes of their attachments.
struct StoreView {
  // Multisets, because messages of one folder can share a subject, and a lost duplicate must still
  // show up as a difference.
  std::multiset<std::string> messages;     // "folder|subject"
  std::multiset<std::string> attachments;  // "folder|name|size|hash of the bytes"
  std::size_t count = 0;
};

// Builds the view from the files one readpst run writes below `out`: a name of digits only is a
// message, any other name an attachment. A failed run marks the test as failed but still returns
// what was written.
StoreView ReadpstRun(const fs::path& pst, const fs::path& out) {
  const quarvel::test::ReadpstRun readpst = quarvel::test::RunReadpst(pst, out, "-8 -S");
  EXPECT_EQ(readpst.exit_code, 0) << readpst.output;
  EXPECT_TRUE(readpst.whole) << readpst.output;
  StoreView view;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    // Cuts off the first path component, so the name of the store's own folder plays no part in
    // the comparison: "store/lokay-m/Systems" becomes "/lokay-m/Systems", and a file directly in
    // "store" gets an empty folder.
    std::string folder = fs::relative(entry.path().parent_path(), out).string();
    const std::size_t slash = folder.find('/');
    folder = slash == std::string::npos ? "" : folder.substr(slash);
    const std::string name = entry.path().filename().string();
    const std::string text = ReadAll(entry.path());
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      std::string subject;
      // Searches only the header, up to the first blank line, so that a "Subject: " line in the
      // body is not taken for the message's own.
      std::istringstream lines(text.substr(0, text.find("\n\n")));
      for (std::string line; std::getline(lines, line);) {
        if (line.size() >= 9 && (line.compare(0, 9, "Subject: ") == 0 || line.compare(0, 9, "subject: ") == 0)) {
          subject = line.substr(9);
        }
      }
      // A message without a subject line is entered with an empty subject, so it still counts.
      view.messages.insert(folder + "|" + subject);
      ++view.count;
    } else {
      // Drops the prefix up to the first dash, so "12-report.doc" is entered as "report.doc"
      // whatever number it got. Without a dash, npos + 1 wraps to 0 and the whole name stays.
      // std::hash need only be stable within one process, which is enough here because both views
      // are made in the same one.
      view.attachments.insert(folder + "|" + name.substr(name.find('-') + 1) + "|" + std::to_string(text.size()) + "|" +
                              std::to_string(std::hash<std::string>{}(text)));
    }
  }
  return view;
}

// readpst now and then damages a message (the same message comes out whole on the next run):
// what a few runs saw, each entry as often as the fullest run saw it.
void MergeInto(std::multiset<std::string>& into, const std::multiset<std::string>& run) {
  // upper_bound jumps to the next distinct entry, so each is handled once. With an entry once in
  // `into` and three times in `run`, two more are inserted.
  for (auto it = run.begin(); it != run.end(); it = run.upper_bound(*it)) {
    const std::size_t seen = run.count(*it);
    for (std::size_t n = into.count(*it); n < seen; ++n) into.insert(*it);
  }
}

// What two runs of readpst agree on (a damaged run differs from the others); when no two of
// five agree, what the runs saw together.
StoreView ReadpstView(const fs::path& pst, const fs::path& out) {
  std::vector<StoreView> runs;
  StoreView merged;
  for (int run = 0; run < 5; ++run) {
    // Each run gets a directory of its own; in a shared one the recursive listing would count the
    // files of earlier runs again.
    StoreView view = ReadpstRun(pst, out / std::to_string(run));
    for (const StoreView& earlier : runs) {
      if (earlier.messages == view.messages && earlier.attachments == view.attachments) {
        view.count = view.messages.size();
        return view;
      }
    }
    MergeInto(merged.messages, view.messages);
    MergeInto(merged.attachments, view.attachments);
    runs.push_back(std::move(view));
  }
  // The merged count can exceed that of any single run, since each entry keeps its highest count.
  merged.count = merged.messages.size();
  return merged;
}

// The entries of `a` missing from `b` (counted), one a line.
std::string Missing(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::vector<std::string> missing;
  // Relies on the sorted order of multisets and respects duplicates: three of an entry in `a` and
  // one in `b` leave two missing.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::string text;
  for (const auto& m : missing) text += m.substr(0, 160) + "\n";
  return text;
}

class BackupJobTest : public testing::Test {
 protected:
  // Changes the subject of the first message of the folder `name` (below lokay-m's mailbox)
  // of the PST file `path`, through a session of its own. *changed: whether the service took
  // the change.
  void ChangeOneMessage(bool* changed, const std::string& path, const std::string& name) {
    // The failing ASSERTs leave only this function, and *changed then keeps the caller's value, so
    // callers start it at false.
    FolderJob editor(_trace);
    editor._profileName = "QUARVEL_PROFILE_EDIT";
    ASSERT_EQ(editor.MAPIInit(), S_OK);
    ASSERT_TRUE(editor.CreateProfile(editor._profileName));
    {
      auto store = std::make_shared<OPST>(_trace);
      store->_PSTName = path;
      ASSERT_TRUE(editor.PSTFileAccessible(*store));
      ASSERT_EQ(editor.AddPSTFileToProfile(*store, editor._profileName), S_OK);
      editor._currentPSTSource = store;
      ASSERT_EQ(editor.OpenMAPISession(editor._profileName), S_OK);
      ASSERT_EQ(editor.OpenPSTMsgStoreFromMAPIUD(*store, true), S_OK);
      mapi::ComPtr<IMAPIFolder> folder = mapi::ComPtr<IMAPIFolder>::Share(store->_rootMAPIFolder);
      // Goes down one level per display name. The order of `columns` fixes the row layout:
      // lpProps[0] is the entry ID, lpProps[1] the name.
      for (const std::string step : {"lokay-m", "MLOKAY (Non-Privileged)", name.c_str()}) {
        mapi::RowSet rows;
        mapi::ComPtr<IMAPITable> table;
        ASSERT_EQ(folder->GetHierarchyTable(0, table.Out()), S_OK);
        const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
        ASSERT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
        mapi::ComPtr<IMAPIFolder> next;
        for (ULONG i = 0; i < rows.Count(); ++i) {
          if (step != rows[i].lpProps[1].Value.lpszA) continue;
          const SBinary& id = rows[i].lpProps[0].Value.bin;
          ASSERT_EQ(editor.OpenMapiFolder(store->_msgStore, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &next), S_OK);
        }
        ASSERT_TRUE(next) << step;
        folder = next;
      }
      mapi::ComPtr<IMAPITable> contents;
      ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
      const mapi::TagArray columns{PR_ENTRYID};
      mapi::RowSet rows;
      ASSERT_EQ(HrQueryAllRows(contents.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
      ASSERT_GE(rows.Count(), 1u);
      const SBinary& id = rows[0].lpProps[0].Value.bin;
      ULONG type = 0;
      mapi::ComPtr<IUnknown> object;
      ASSERT_EQ(folder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY, &type, object.Out()),
                S_OK);
      mapi::ComPtr<IMessage> message(static_cast<IMessage*>(object.Detach()));
      std::string subject = "Changed since the last backup";
      SPropValue value{};
      value.ulPropTag = PR_SUBJECT_A;
      // The property only points into `subject`, which therefore has to outlive the HrSetOneProp
      // call.
      value.Value.lpszA = subject.data();
      *changed = SUCCEEDED(HrSetOneProp(message.Get(), &value)) && SUCCEEDED(message->SaveChanges(0));
      // Message and folder are let go before their store, and the store before the session closes
      // below.
      message = {};
      folder = {};
      store->ReleaseMAPIFolder();
      store->ReleaseMsgStore();
    }
    editor.CloseMAPISession();
    editor.MAPIDeInit();
    editor.DeleteProfile(editor._profileName);
  }

  fs::path Home() { return quarvel::test::Home(); }
  // Makes a new job object each time, so a later run can recognise copied messages only by what is
  // stored outside the object.
  bool Run(const std::string& source) {
    PSTBackup job(_trace);
    fs::create_directories(Home() / "backup");
    return job.Backup({source}, {}, false, false, WindowsPathOf(Home() / "backup"));
  }
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
};

TEST_F(BackupJobTest, AStoreNeverConfiguredIsCopiedWholeAndThenIncrementally) {
  const fs::path sourceFile = quarvel::test::CopyInto(quarvel::test::EnronPst(), Home() / "mail", "enron.pst");
  const std::string source = WindowsPathOf(sourceFile);
  ASSERT_TRUE(Run(source));
  const fs::path target = Home() / "backup" / "enron.pst";
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(_trace->Count("Message copied !"), 71u);
  if (std::getenv("QUARVEL_DUMP_TRACE") != nullptr) {
    for (const auto& line : _trace->Texts()) std::cerr << line << "\n";
  }

  if (HaveTool("readpst")) {
    const StoreView before = ReadpstView(sourceFile, Home() / "view-source");
    const StoreView after = ReadpstView(target, Home() / "view-target");
    EXPECT_EQ(after.count, 71u);
    EXPECT_EQ(Missing(before.messages, after.messages), "");
    EXPECT_EQ(Missing(after.messages, before.messages), "");
    EXPECT_EQ(Missing(before.attachments, after.attachments), "");
    EXPECT_EQ(Missing(after.attachments, before.attachments), "");
  }

  // The trace is shared by all runs of the test; without clearing it, the 71 copies of the first
  // run would be counted again.
  _trace->Clear();
  ASSERT_TRUE(Run(source));
  EXPECT_EQ(_trace->Count("Message not copied : already exists in dest file!"), 71u);
  EXPECT_EQ(_trace->Count("Message copied !"), 0u);

  EXPECT_EQ(PstCheck(target), "");
  bool changed = false;
  ChangeOneMessage(&changed, source, "Systems");
  if (!changed) GTEST_SKIP() << "the third run waits for changes of stored messages in the PST service";
  _trace->Clear();
  ASSERT_TRUE(Run(source));
  // One changed message is copied and the other 70 are recognised, which again makes 71.
  EXPECT_EQ(_trace->Count("Message copied !"), 1u);
  EXPECT_EQ(_trace->Count("Message not copied : already exists in dest file!"), 70u);

  EXPECT_EQ(PstCheck(target), "");
  EXPECT_EQ(PstCheck(sourceFile), "");
}

}  // namespace
}  // namespace QuarvelBackup::test
