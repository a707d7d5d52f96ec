/*
 * Checks that an armed fault hits the intended call of the named method. Check counts a call and
 * returns the armed error or S_OK; counts and faults are shared by the whole process, so the
 * fixture clears them after each test.
 */
#include <gtest/gtest.h>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_errors.h"

namespace {

class FaultInjection : public testing::Test {
 protected:
  void TearDown() override { mapi::testing::ClearFaults(); }
};

TEST_F(FaultInjection, OnlyTheNthCallFails) {
  mapi::testing::FailNthCall("IMAPIFolder::CreateFolder", 3, MAPI_E_CALL_FAILED);
  EXPECT_EQ(mapi::fault::Check("IMAPIFolder::CreateFolder"), S_OK);
  EXPECT_EQ(mapi::fault::Check("IMAPIFolder::CreateFolder"), S_OK);
  EXPECT_EQ(mapi::fault::Check("Other::Method"), S_OK);
  // The call of the other method did not count, so this is the third.
  EXPECT_EQ(mapi::fault::Check("IMAPIFolder::CreateFolder"), MAPI_E_CALL_FAILED);
  EXPECT_EQ(mapi::fault::Check("IMAPIFolder::CreateFolder"), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 4u);
}

TEST_F(FaultInjection, CountsFromTheMomentOfArming) {
  mapi::testing::FailNthCall("M", 2, MAPI_E_DISK_ERROR);
  EXPECT_EQ(mapi::fault::Check("M"), S_OK);
  mapi::testing::FailNthCall("M", 1, MAPI_E_NO_ACCESS);
  // The second fault was armed after one call, so its first call is the other's second.
  EXPECT_EQ(mapi::fault::Check("M"), MAPI_E_DISK_ERROR);  // armed first, due at the same call
  EXPECT_EQ(mapi::fault::Check("M"), S_OK);
}

TEST_F(FaultInjection, StickyFaultsFailUntilCleared) {
  mapi::testing::FailFromNthCall("M", 2, MAPI_E_NOT_ENOUGH_DISK);
  EXPECT_EQ(mapi::fault::Check("M"), S_OK);
  EXPECT_EQ(mapi::fault::Check("M"), MAPI_E_NOT_ENOUGH_DISK);
  EXPECT_EQ(mapi::fault::Check("M"), MAPI_E_NOT_ENOUGH_DISK);
  mapi::testing::ClearFaults();
  EXPECT_EQ(mapi::fault::Check("M"), S_OK);
}

}  // namespace
