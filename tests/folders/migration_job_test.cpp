// Migration jobs: an 8-bit store (made through MAPI) copied whole into a new Unicode file, named
// and placed as the options say: next to a target directory, over the source (with a
// date-stamped copy of the source kept), or added to the user's mail profile.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "store_builder.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

namespace fs = std::filesystem;

// The format version of a PST file's header (14 or 15: 8-bit; 23 or more: Unicode).
int FormatVersion(const fs::path& file) {
  // The version is the 16-bit little-endian number at offset 10, so the bytes 17 00 (hex) give 23.
  // The array starts zeroed, so a file that is missing or too short gives 0, which also compares
  // as less than 23.
  std::ifstream in(file, std::ios::binary);
  unsigned char header[12] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return header[10] | (header[11] << 8);
}

// Each test gets a new fixture and so a new trace, which lets the message counts start from zero.
class MigrationJobTest : public testing::Test {
 protected:
  void SetUp() override {
    _mail = quarvel::test::Home() / "mail";
    // Three separate directories, for the source, the kept copies and the new files, so a test can
    // tell from the place of a file which option produced it.
    fs::create_directories(_mail);
    fs::create_directories(quarvel::test::Home() / "save");
    fs::create_directories(quarvel::test::Home() / "new");
    quarvel::test::MessageSpec cafe;
    // The two escaped bytes are an accented e in UTF-8, a letter outside ASCII that the 8-bit
    // store has to hold in a code page. The space after them also ends the hex escape, which would
    // swallow a following hex digit.
    cafe.subject = "Caf\xC3\xA9 at noon";
    cafe.body = "See you";
    quarvel::test::MessageSpec report;
    report.subject = "Report";
    report.body = "Attached";
    report.attachments.push_back({"report.txt", mapi::Bytes{'a', 'b', 'c'}});
    quarvel::test::MessageSpec plan;
    plan.subject = "Plan";
    plan.body = "Q3";
    quarvel::test::FolderSpec projects;
    projects.name = "Projects";
    // The lists take copies, so each spec has to be complete before it is put into the next: the
    // message into Projects, Projects into Inbox, Inbox into the builder.
    projects.messages = {plan};
    quarvel::test::FolderSpec inbox;
    inbox.name = "Inbox";
    inbox.messages = {cafe, report};
    inbox.subfolders = {projects};
    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kAnsi);
    builder.Add(inbox);
    std::string why;
    ASSERT_EQ(builder.Build(_mail / "Mail.pst", &why), S_OK) << why;
    // Without an 8-bit source the later checks for a Unicode result would prove nothing.
    ASSERT_LT(FormatVersion(_mail / "Mail.pst"), 23);
  }

  bool Migrate(bool autoReplace, bool keepOriginal, bool addToProfile) {
    PSTMigrate job(_trace, false);
    // Prints the trace when the function is left, after Backup has returned or thrown, so that the
    // lines of a failing job can be seen too. It does so when QUARVEL_DUMP_TRACE is set.
    struct Dump {
      std::shared_ptr<TAVTraceNetNS::CapturingTrace> trace;
      ~Dump() {
        if (std::getenv("QUARVEL_DUMP_TRACE") != nullptr) {
          for (const auto& line : trace->Texts()) std::cerr << line << "\n";
        }
      }
    } dump{_trace};
    // Both directories are passed on every call; the three flags choose what the job does with
    // them.
    return job.Backup({WindowsPathOf(_mail / "Mail.pst")}, {}, 0, false, false,
                      WindowsPathOf(quarvel::test::Home() / "save"), autoReplace,
                      WindowsPathOf(quarvel::test::Home() / "new"), keepOriginal, addToProfile, "Outlook");
  }

  fs::path _mail;
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
};

TEST_F(MigrationJobTest, TheNewUnicodeFileGoesIntoTheTargetDirectory) {
  ASSERT_TRUE(Migrate(false, false, false));
  const fs::path migrated = quarvel::test::Home() / "new" / "Mail_2003.pst";
  ASSERT_TRUE(fs::exists(migrated));
  EXPECT_GE(FormatVersion(migrated), 23);
  // Two messages in Inbox and one in Projects, so the subfolder was copied as well.
  EXPECT_EQ(_trace->Count("Message copied !"), 3u);
  EXPECT_FALSE(_trace->HasPart("failed on HrSetOneProp"));  // the new store and its top folder are renamed
  EXPECT_LT(FormatVersion(_mail / "Mail.pst"), 23);  // the source stays as it was
  EXPECT_EQ(PstCheck(migrated), "");
}

TEST_F(MigrationJobTest, TheNewFileReplacesTheSource) {
  ASSERT_TRUE(Migrate(true, false, false));
  EXPECT_GE(FormatVersion(_mail / "Mail.pst"), 23);
  EXPECT_EQ(_trace->Count("Message copied !"), 3u);
  // The new file is built under a temporary name, and none of it may be left beside the source
  // once it has taken the source's place.
  for (const auto& entry : fs::directory_iterator(_mail)) {
    EXPECT_EQ(entry.path().string().find("Quarvel_Migrate_Temp_2003.pst"), std::string::npos);
  }
  EXPECT_EQ(PstCheck(_mail / "Mail.pst"), "");
}

TEST_F(MigrationJobTest, ADateStampedCopyOfTheSourceIsKept) {
  ASSERT_TRUE(Migrate(true, true, false));
  EXPECT_FALSE(_trace->Has("Unable to copy the file."));
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(quarvel::test::Home() / "save")) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  // The stamp depends on the time of the run, so the length is compared instead: "Mail_", 14
  // digits and ".pst" make 23 characters.
  EXPECT_EQ(saved[0].filename().string().size(), std::string("Mail_20070309140507.pst").size());
  // The kept copy still has the 8-bit format, so it was taken before the new file replaced the
  // source.
  EXPECT_LT(FormatVersion(saved[0]), 23);
  EXPECT_GE(FormatVersion(_mail / "Mail.pst"), 23);
}

TEST_F(MigrationJobTest, TheNewFileIsAddedToTheUsersProfile) {
  {
    // The profile has to exist before the job can add a store to it. The block ends this MAPI
    // session before the job starts its own.
    FolderJob admin(_trace);
    ASSERT_EQ(admin.MAPIInit(), S_OK);
    ASSERT_TRUE(admin.CreateProfile("Outlook"));
    admin.MAPIDeInit();
  }
  ASSERT_TRUE(Migrate(false, false, true));
  const fs::path migrated = quarvel::test::Home() / "new" / "Mail_2003.pst";
  ASSERT_TRUE(fs::exists(migrated));
  FolderJob admin(_trace);
  ASSERT_EQ(admin.MAPIInit(), S_OK);
  mapi::ComPtr<IProfAdmin> profiles;
  ASSERT_EQ(MAPIAdminProfiles(0, profiles.Out()), S_OK);
  mapi::ComPtr<IMsgServiceAdmin> services;
  ASSERT_EQ(profiles->AdminServices("Outlook", nullptr, 0, 0, services.Out()), S_OK);
  std::vector<MAPIUID> uids;
  ULONG count = 0;
  EXPECT_EQ(admin.GetPSTUIDS(services.Get(), &uids, &count), S_OK);
  EXPECT_EQ(count, 1u);
  // The interfaces are let go by hand, the inner one first. Left to the end of the scope, they
  // would be released after the profile was deleted and MAPI shut down.
  services = {};
  profiles = {};
  admin.DeleteProfile("Outlook");
  admin.MAPIDeInit();
  EXPECT_EQ(PstCheck(migrated), "");
}

}  // namespace
}  // namespace QuarvelBackup::test
