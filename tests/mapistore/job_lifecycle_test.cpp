// A whole job on a real PST file: the temporary profile exists while the job runs and its key
// is gone when the job ends, also when a halt comes before the logon.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/paths.h"
#include "tests/mapistore/mapistore_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::CapturingTrace;
using TAVTraceNetNS::TraceLine;

std::string Windows(const std::filesystem::path& host) { return win32::WindowsPathFromHost(host.string()).value(); }

class JobLifecycleTest : public testing::Test {
 protected:
  // Copies the fixture under the given name, so the job works on a file of its own in the mail
  // directory.
  std::string Source(const std::string& name) {
    return Windows(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), quarvel::test::Home() / "mail", name));
  }
  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
  // A separate trace for the stopping side, so its lines neither mix with the job's nor set off
  // the hook on _trace.
  std::shared_ptr<CapturingTrace> _control = std::make_shared<CapturingTrace>();
  std::string _backup = Windows(quarvel::test::Home() / "backup");
};

TEST_F(JobLifecycleTest, TheTemporaryProfileLivesFromCreationToTheEndOfTheJob) {
  StoreJob job(_trace);
  bool existedAtLogon = false;
  // The profile exists only while Backup runs, so its key has to be looked up from inside the job.
  // The hook does that at the moment the logon is reported.
  _trace->SetHook([&](const TraceLine& line) {
    if (line.text == "MAPILogon Successfull") existedAtLogon = KeyExists(ProfileKey(job.ProfileName()));
  });
  const std::string second = Source("b.pst");
  EXPECT_NO_THROW(job.Backup({Source("a.pst"), second}, {}, false, false, _backup));
  const std::string profile = job.ProfileName();
  EXPECT_EQ(profile.rfind("QUARVEL_PROFILE_", 0), 0u);
  EXPECT_TRUE(existedAtLogon);
  EXPECT_TRUE(_trace->Has("Creating the profile '" + profile + "'"));
  // Each source must be announced exactly once; a second announcement would mean the file was
  // processed twice.
  EXPECT_EQ(_trace->Count("Backuping PST: " + second), 1u);
  EXPECT_FALSE(KeyExists(ProfileKey(profile)));
  EXPECT_TRUE(_trace->Has("Return TRUE"));
  EXPECT_FALSE(job.IsBackupRunning());
  EXPECT_EQ(job._lpMAPISession, nullptr);
  EXPECT_FALSE(job._bMAPIInitialized);
}

TEST_F(JobLifecycleTest, AHaltBeforeTheLogonRemovesTheProfile) {
  StoreJob job(_trace);
  bool stopped = false;
  _trace->SetHook([&](const TraceLine& line) {
    // Acts on the first attached file only; a later line with the same text must not send another
    // request.
    if (stopped || line.text != "PST created.") return;
    stopped = true;
    // The request comes from a second thread, and the join holds the job inside its own trace call
    // until the request has been made. The halt thus falls at the same point in every run. This
    // works only because StopRunningJob returns without waiting for the job to end; otherwise the
    // two would block each other.
    std::thread control([&] { job.StopRunningJob(_control); });
    control.join();
  });
  EXPECT_THROW(job.Backup({Source("a.pst")}, {}, false, false, _backup), HaltJobException);
  ASSERT_TRUE(stopped);
  // Deleted again after the source was attached, before the halt reached the host.
  const auto texts = _trace->Texts();
  const auto attached = std::find(texts.begin(), texts.end(), "PST created.");
  // The search starts at the attached source, so a deletion traced earlier in the job cannot
  // satisfy it.
  EXPECT_NE(std::find(attached, texts.end(), "Deleting profile '" + job.ProfileName() + "'"), texts.end());
  EXPECT_FALSE(KeyExists(ProfileKey(job.ProfileName())));
  EXPECT_FALSE(_trace->Has("Making MAPILogon"));
  EXPECT_FALSE(job.IsBackupRunning());
}

}  // namespace
}  // namespace QuarvelBackup::test
