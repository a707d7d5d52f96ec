// The service kind, and so the format, that a new PST file of the temporary profile gets: a
// backup keeps the format of the current source, a migration always writes Unicode files and
// refuses a Unicode source; a first source (no current source in this profile) counts as 8-bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

// wVer of a PST header: 14 or 15 for an 8-bit file, 23 for a Unicode one; 0 when unreadable.
int FileVersion(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[12] = {};
  if (!in.read(header, sizeof header)) return 0;
  return static_cast<unsigned char>(header[10]) | (static_cast<unsigned char>(header[11]) << 8);
}

bool IsAnsiFile(const std::filesystem::path& file) { return FileVersion(file) == 14 || FileVersion(file) == 15; }

// The service name of `uid` in `profile`.
std::string ServiceName(const std::string& profile, const MAPIUID& uid) {
  mapi::ComPtr<IProfAdmin> admin;
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
  mapi::ComPtr<IMsgServiceAdmin> services;
  EXPECT_EQ(admin->AdminServices(profile.c_str(), nullptr, 0, 0, services.Out()), S_OK);
  mapi::ComPtr<IMAPITable> table;
  EXPECT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
  const mapi::TagArray columns{PR_SERVICE_UID, PR_SERVICE_NAME_A};
  mapi::RowSet rows;
  EXPECT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
  for (ULONG i = 0; i < rows.Count(); ++i) {
    if (std::memcmp(rows[i].lpProps[0].Value.bin.lpb, uid.ab, 16) == 0) return rows[i].lpProps[1].Value.lpszA;
  }
  return "(none)";
}

class FormatChoiceTest : public RealStoreTest {};

TEST_F(FormatChoiceTest, TheNewFilesFormatFollowsTheJobAndTheCurrentSource) {
  const auto home = quarvel::test::Home();
  // An 8-bit file, as a backup job makes it for its first source when there is none.
  std::filesystem::create_directories(home / "ansi");
  auto ansi = Record(WindowsPathOf(home / "ansi" / "ansi.pst"));
  ASSERT_EQ(_job->AddPSTFileToProfile(*ansi, _job->_profileName), S_OK);
  ASSERT_TRUE(IsAnsiFile(home / "ansi" / "ansi.pst")) << FileVersion(home / "ansi" / "ansi.pst");
  const auto unicode = home / "fixtures" / "unicode.pst";
  quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), home / "fixtures", "unicode.pst");

  constexpr std::int32_t kBackup = PSTBackup::kBackupJob;
  constexpr std::int32_t kMigration = PSTBackup::kMigrationJob;
  const struct {
    std::int32_t kind;
    bool ansiCurrent;
    bool target;           // false: a first source, after the current one's profile is gone
    const char* service;   // null: refused with 0x80070057
  } cases[] = {
      {kBackup, true, false, "MSPST MS"},       {kBackup, false, false, "MSPST MS"},
      {kMigration, true, false, "MSUPST MS"},   {kMigration, false, false, "MSUPST MS"},
      {kBackup, true, true, "MSPST MS"},        {kBackup, false, true, "MSUPST MS"},
      {kMigration, true, true, "MSUPST MS"},    {kMigration, false, true, nullptr},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.kind == kBackup ? "backup" : "migration") +
                             (c.ansiCurrent ? ", 8-bit" : ", Unicode") + (c.target ? ", target" : ", first source");
    ++row;
    StoreJob job(_trace, c.kind, false);
    job._profileName = "QUARVEL_PROFILE_ROW" + std::to_string(row);
    ASSERT_EQ(job.MAPIInit(), S_OK);
    ASSERT_TRUE(job.CreateProfile(job._profileName));
    const std::string copyName = "current" + std::to_string(row) + ".pst";
    auto current = Record(WindowsPathOf(
        quarvel::test::CopyInto(c.ansiCurrent ? home / "ansi" / "ansi.pst" : unicode, home / "current", copyName)));
    ASSERT_EQ(job.AddPSTFileToProfile(*current, job._profileName), S_OK) << what;
    job._currentPSTSource = current;
    if (!c.target) {
      // The next job of the same object: a new profile, the old current source kept.
      EXPECT_TRUE(job.DeleteProfile(job._profileName));
      job._profileName += "_NEXT";
      ASSERT_TRUE(job.CreateProfile(job._profileName));
    }
    const auto dir = home / ("row" + std::to_string(row));
    std::filesystem::create_directories(dir);
    auto added = Record(WindowsPathOf(dir / "new.pst"));
    const HRESULT hr = job.AddPSTFileToProfile(*added, job._profileName);
    if (c.service == nullptr) {
      EXPECT_EQ(hr, MAPI_E_INVALID_PARAMETER) << what;
      EXPECT_FALSE(added->_MAPI_SERVICE_UID) << what;
      EXPECT_FALSE(std::filesystem::exists(dir / "new.pst")) << what;
    } else {
      ASSERT_EQ(hr, S_OK) << what;
      EXPECT_EQ(ServiceName(job._profileName, *added->_MAPI_SERVICE_UID), c.service) << what;
      EXPECT_EQ(IsAnsiFile(dir / "new.pst"), std::string(c.service) == "MSPST MS") << what;
      EXPECT_EQ(job.GetPSTVersion(*added), std::string(c.service) == "MSPST MS" ? 1 : 0) << what;
    }
    job.MAPIDeInit();
    job.DeleteProfile(job._profileName);
  }
}

}  // namespace
}  // namespace QuarvelBackup::test
