// The temporary profile of a whole job: its name, a leftover of the same name, and its key
// after the job.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/win32/paths.h"
#include "tests/mapistore/mapistore_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::CapturingTrace;
using TAVTraceNetNS::TraceLine;

std::string Windows(const std::filesystem::path& host) { return win32::WindowsPathFromHost(host.string()).value(); }

// The profile name of the job's first trace of it ("Profile: <name>, temporary ...").
std::string ProfileOf(const TraceLine& line) {
  const std::string marker = "Profile: ";
  if (line.text.rfind(marker, 0) != 0) return {};
  return line.text.substr(marker.size(), line.text.find(',') - marker.size());
}

class JobProfileTest : public testing::Test {
 protected:
  std::string Source(const std::string& name) {
    return Windows(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), quarvel::test::Home() / "mail", name));
  }
  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
  std::string _backup = Windows(quarvel::test::Home() / "backup");
};

TEST_F(JobProfileTest, ALeftoverProfileOfTheSameNameIsRemovedBeforeTheJobCreatesItsOwn) {
  std::string profile;
  _trace->SetHook([&](const TraceLine& line) {
    const std::string name = ProfileOf(line);
    if (name.empty() || !profile.empty()) return;
    profile = name;
    // What a job that died before its end leaves behind: the profile with a service section.
    HKEY key = nullptr;
    const std::string section = ProfileKey(name) + "\\0123456789abcdef0123456789abcdef";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, section.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "MSPST MS";
    RegSetValueExA(key, "001e3d09", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
  });
  StoreJob job(_trace);
  try {
    job.Backup({Source("a.pst")}, {}, false, false, _backup);
  } catch (const std::exception&) {
    // Whatever comes later; the profile work happened first.
  }
  ASSERT_EQ(profile.size(), std::string("QUARVEL_PROFILE_").size() + 18) << profile;
  for (const char c : profile.substr(16)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << profile;
  EXPECT_GT(_trace->IndexOf("profile deleted"), _trace->IndexOf("Deleting profile '" + profile + "'"));
  EXPECT_FALSE(_trace->Has("No profile with same name found."));
  // The job then made a fresh one: the creation did not find the name taken.
  EXPECT_GT(_trace->IndexOf("Creating the profile '" + profile + "'"), 0);
  EXPECT_FALSE(_trace->HasPart("Can not create the temporary"));
  EXPECT_FALSE(KeyExists(ProfileKey(profile) + "\\0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace QuarvelBackup::test
