// The job's MAPI session and its temporary profile: starting and stopping MAPI, logging on
// and off, creating and deleting the profile.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/quarvel_configuration.h"
#include "tests/mapistore/mapistore_test_support.h"

namespace QuarvelBackup::test {
namespace {

using QuarvelCore::QuarvelConfiguration;
using QuarvelCore::StartTypes;
using TAVTraceNetNS::CapturingTrace;
using TAVTraceNetNS::TraceKind;

// Drives the start and stop of MAPI, the logon and the profile calls on job objects that each test
// builds for itself. Nothing is prepared here, so a test has to keep the order: MAPIInit before
// CreateProfile and OpenMAPISession, CloseMAPISession before MAPIDeInit. DeleteProfile may come
// before or after MAPIDeInit. The calls are checked by their results, by the trace they share with
// the fixture and by counted or failing MAPI calls.
class SessionTest : public testing::Test {
 protected:
  void TearDown() override {
    mapi::testing::ClearFaults();
    // The start type is static and the faults are not tied to a job object, so both would carry
    // over into the next test if they were not reset.
    QuarvelConfiguration::SetStartType(StartTypes::Desktop);
  }
  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
};

TEST_F(SessionTest, MapiStartsOncePerJobObjectAndAgainAfterItStopped) {
  CountCalls("MAPIInitialize");
  StoreJob job(_trace);
  // Stopping a job that never started MAPI only leaves a trace line. The check for the missing
  // MAPIUnInitialize line has to stand here, before the real stop further down writes it.
  job.MAPIDeInit();
  EXPECT_TRUE(_trace->Has("MAPI is already UNinitialized"));
  EXPECT_FALSE(_trace->Has("MAPIUnInitialize"));

  EXPECT_EQ(job.MAPIInit(), S_OK);
  EXPECT_EQ(job.MAPIInit(), S_OK);
  EXPECT_TRUE(_trace->Has("MAPI is already initialized"));
  // The second MAPIInit returned S_OK without reaching MAPIInitialize. Only after MAPIDeInit does
  // another MAPIInit call it again, which makes the count 2.
  EXPECT_EQ(mapi::testing::CallCount("MAPIInitialize"), 1u);
  job.MAPIDeInit();
  EXPECT_TRUE(_trace->Has("MAPIUnInitialize"));
  EXPECT_FALSE(job._bMAPIInitialized);
  EXPECT_EQ(job.MAPIInit(), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("MAPIInitialize"), 2u);
  job.MAPIDeInit();
  // MAPI is really stopped: the profile administration refuses to work.
  mapi::ComPtr<IProfAdmin> admin;
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), MAPI_E_NOT_INITIALIZED);
}

TEST_F(SessionTest, TheServiceFlagFollowsTheHostsStartType) {
  const struct {
    StartTypes start;
    const char* flags;
  } cases[] = {
      {StartTypes::Service, "Mapi Flags : MAPI_NO_COINIT | MAPI_NT_SERVICE"},
      {StartTypes::Desktop, "Mapi Flags : MAPI_NO_COINIT"},
      {StartTypes::Scheduled, "Mapi Flags : MAPI_NO_COINIT"},
  };
  for (const auto& c : cases) {
    QuarvelConfiguration::SetStartType(c.start);
    // Desktop and Scheduled expect the same text, so without clearing, the line of the Desktop
    // round would satisfy the Scheduled one.
    _trace->Clear();
    StoreJob job(_trace);
    ASSERT_EQ(job.MAPIInit(), S_OK);
    EXPECT_TRUE(_trace->Has(c.flags)) << c.flags;
    ASSERT_TRUE(job.CreateProfile("QUARVEL_PROFILE_FLAGS"));
    // The flags are also tried in practice: a profile is created and logged on to under each start
    // type.
    EXPECT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_FLAGS"), S_OK) << c.flags;
    EXPECT_EQ(job.CloseMAPISession(), S_OK);
    job.MAPIDeInit();
    EXPECT_TRUE(job.DeleteProfile("QUARVEL_PROFILE_FLAGS"));
  }
}

TEST_F(SessionTest, AFailedStartIsReturnedAndStillCountsAsStarted) {
  mapi::testing::FailNthCall("MAPIInitialize", 1, MAPI_E_CALL_FAILED);
  StoreJob job(_trace);
  EXPECT_EQ(job.MAPIInit(), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(job._bMAPIInitialized);
  // The started flag is set even when MAPIInitialize fails, so this call returns S_OK without
  // trying again. The failure shows only in the result of the first call, which a caller must
  // therefore check.
  EXPECT_EQ(job.MAPIInit(), S_OK);
  EXPECT_TRUE(_trace->Has("MAPI is already initialized"));
}

TEST_F(SessionTest, LogonWithoutStartedMapiIsRefused) {
  StoreJob job(_trace);
  EXPECT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_X"), MAPI_E_NOT_INITIALIZED);
  EXPECT_TRUE(_trace->Has("MAPIInitialize failed"));
  // This is MAPI_E_NOT_INITIALIZED, the code returned above, as the trace prints it in
  // hexadecimal.
  EXPECT_TRUE(_trace->Has("hr=80040605"));
  EXPECT_EQ(job._lpMAPISession, nullptr);
}

TEST_F(SessionTest, LogonToAProfileThatDoesNotExistFails) {
  StoreJob job(_trace);
  ASSERT_EQ(job.MAPIInit(), S_OK);
  EXPECT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_NONE"), MAPI_E_LOGON_FAILED);
  // MAPI_E_LOGON_FAILED in hexadecimal. This code has its own trace text; other logon errors, such
  // as the one forced below, are reported with a different one.
  EXPECT_TRUE(_trace->Has("hr=80040111"));
  EXPECT_TRUE(_trace->Has("MAPI Logon failed"));
  EXPECT_EQ(job._lpMAPISession, nullptr);

  mapi::testing::FailNthCall("MAPILogonEx", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_NONE"), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has("error occured while logon failed"));
  job.MAPIDeInit();
}

TEST_F(SessionTest, LogoffHappensOnceAndAFailedLogoffStillEndsTheSession) {
  StoreJob job(_trace);
  ASSERT_EQ(job.MAPIInit(), S_OK);
  ASSERT_TRUE(job.CreateProfile("QUARVEL_PROFILE_LOGOFF"));
  ASSERT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_LOGOFF"), S_OK);
  EXPECT_TRUE(_trace->Has("MAPILogon Successfull"));
  ASSERT_NE(job._lpMAPISession, nullptr);
  EXPECT_EQ(job.CloseMAPISession(), S_OK);
  EXPECT_EQ(job._lpMAPISession, nullptr);
  // Closing without a session is allowed and gives S_OK. The trace line is written for this call
  // too, hence the 2 below although one session was ended.
  EXPECT_EQ(job.CloseMAPISession(), S_OK);
  EXPECT_EQ(_trace->Count("Making MAPILogoff"), 2u);

  // A logon while logged on ends the first session instead of losing it.
  ASSERT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_LOGOFF"), S_OK);
  // Counting begins while the first session is open, so the one Logoff counted is the one made by
  // the second logon, before the explicit close.
  CountCalls("IMAPISession::Logoff");
  ASSERT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_LOGOFF"), S_OK);
  EXPECT_TRUE(_trace->Has("A MAPI session is still open: closing it first"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPISession::Logoff"), 1u);
  EXPECT_EQ(job.CloseMAPISession(), S_OK);
  // Removes the counting fault on Logoff before a real fault is armed for the same method.
  mapi::testing::ClearFaults();

  ASSERT_EQ(job.OpenMAPISession("QUARVEL_PROFILE_LOGOFF"), S_OK);
  mapi::testing::FailNthCall("IMAPISession::Logoff", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(job.CloseMAPISession(), MAPI_E_CALL_FAILED);
  // The trace prints this code as a signed decimal: 80004005 in hexadecimal, the value of
  // MAPI_E_CALL_FAILED, is -2147467259.
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "Error -2147467259"));
  // The session pointer is cleared despite the error, so a later close or logon does not work on a
  // session that has been given up.
  EXPECT_EQ(job._lpMAPISession, nullptr);
  job.MAPIDeInit();
  EXPECT_TRUE(job.DeleteProfile("QUARVEL_PROFILE_LOGOFF"));
}

TEST_F(SessionTest, ProfileCreationFailuresAreFalseWithTheirCode) {
  StoreJob job(_trace);
  // MAPI has not been started yet, so creation already fails at getting the profile
  // administration, and no registry key is left.
  EXPECT_FALSE(job.CreateProfile("QUARVEL_PROFILE_EARLY"));
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "Error getting IProfAdmin interface."));
  EXPECT_TRUE(_trace->Has(TraceKind::Exit, " hRes = 80040605"));
  EXPECT_FALSE(KeyExists(ProfileKey("QUARVEL_PROFILE_EARLY")));

  ASSERT_EQ(job.MAPIInit(), S_OK);
  EXPECT_TRUE(job.CreateProfile("QUARVEL_PROFILE_TWICE"));
  EXPECT_TRUE(KeyExists(ProfileKey("QUARVEL_PROFILE_TWICE")));
  // A name in use is refused with 80070005, access denied. The existing profile survives this, as
  // it can still be deleted at the end.
  EXPECT_FALSE(job.CreateProfile("QUARVEL_PROFILE_TWICE"));
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "Error creating profile."));
  EXPECT_TRUE(_trace->Has(TraceKind::Exit, " hRes = 80070005"));
  job.MAPIDeInit();
  EXPECT_TRUE(job.DeleteProfile("QUARVEL_PROFILE_TWICE"));
}

TEST_F(SessionTest, DeletingAProfileRemovesItsWholeKeyWithOrWithoutMapi) {
  StoreJob job(_trace);
  ASSERT_EQ(job.MAPIInit(), S_OK);
  // Outlook stands for a profile that the job must leave alone; it is checked again at the very
  // end.
  for (const char* name : {"QUARVEL_PROFILE_A", "QUARVEL_PROFILE_B", "Outlook"}) ASSERT_TRUE(job.CreateProfile(name));
  {
    // The inner block releases both administration objects before the profile is deleted and MAPI
    // is stopped.
    mapi::ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
    mapi::ComPtr<IMsgServiceAdmin> services;
    ASSERT_EQ(admin->AdminServices("QUARVEL_PROFILE_A", nullptr, 0, 0, services.Out()), S_OK);
    ASSERT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), S_OK);
    ASSERT_EQ(services->CreateMsgService("MSUPST MS", nullptr, 0, 0), S_OK);
  }
  // While MAPI runs: every section goes with the profile.
  EXPECT_TRUE(job.DeleteProfile("QUARVEL_PROFILE_A"));
  EXPECT_TRUE(_trace->Has(TraceKind::Exit, "Return TRUE"));
  EXPECT_FALSE(KeyExists(ProfileKey("QUARVEL_PROFILE_A")));
  job.MAPIDeInit();
  // After MAPI stopped.
  EXPECT_TRUE(job.DeleteProfile("QUARVEL_PROFILE_B"));
  EXPECT_FALSE(KeyExists(ProfileKey("QUARVEL_PROFILE_B")));

  // A profile that is not there, and names that are no profile's.
  _trace->Clear();
  // Deleted above already, so the registry has no such key and the system's own error text goes
  // into the trace.
  EXPECT_FALSE(job.DeleteProfile("QUARVEL_PROFILE_A"));
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "The system cannot find the file specified."));
  EXPECT_TRUE(_trace->Has(TraceKind::Exit, "Return FALSE"));
  EXPECT_FALSE(job.DeleteProfile(""));
  // As part of a registry path this name would still lead to the existing Outlook key, so besides
  // the false result the next line checks that the key is there.
  EXPECT_FALSE(job.DeleteProfile("Outlook\\"));
  EXPECT_TRUE(KeyExists(ProfileKey("Outlook")));
}

}  // namespace
}  // namespace QuarvelBackup::test
