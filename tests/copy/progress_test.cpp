// Progress of a starting folder in its log record: 5-point steps at most every 2 seconds, the
// 5% placeholder while the folder is still being counted, percentages past 100.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <unistd.h>

#include "engine/eid.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    _eid._folderLog = std::make_shared<QuarvelCore::LogPSTFolderDetail>(_trace, 1, "00", 1, "t.pst", 5, false, false,
                                                                         false, 1, "Inbox", 0, "");
  }
  std::int32_t Percent() const { return _eid._folderLog->_folderPercentComp; }

  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  FolderJob _job{_trace};
  EID _eid;
};

TEST_F(ProgressTest, UpdatesComeInStepsOfFivePointsAndNotTwiceWithinTwoSeconds) {
  _eid._nbMaxItems = 200;
  _job.ReportFolderPercent(9, 0, &_eid);
  EXPECT_EQ(Percent(), 0);
  _job.ReportFolderPercent(9, 1, &_eid);
  EXPECT_EQ(Percent(), 5);
  for (int items = 10; items < 150; items += 10) _job.ReportFolderPercent(items, 1, &_eid);
  EXPECT_EQ(Percent(), 5);
  EXPECT_TRUE(_trace->Has("No need to update because less than 2 seconds between 2 compute"));

  _eid._lastPercentUpdate = 0;  // two seconds later
  _job.ReportFolderPercent(149, 1, &_eid);
  EXPECT_EQ(Percent(), 75);
}

TEST_F(ProgressTest, AnUncountedFolderShowsFivePercentUntilItsCountArrives) {
  _job.ReportFolderPercent(1, 1, &_eid);
  EXPECT_EQ(Percent(), 5);
  _eid._lastPercentUpdate = 0;
  _job.ReportFolderPercent(50, 1, &_eid);
  EXPECT_EQ(Percent(), 5);
}

TEST_F(ProgressTest, ACountSmallerThanTheItemsCopiedPassesAHundred) {
  _eid._nbMaxItems = 10;
  _job.ReportFolderPercent(19, 1, &_eid);
  EXPECT_EQ(Percent(), 200);
  EID noLog;
  _job.ReportFolderPercent(19, 1, &noLog);
  _job.ReportFolderPercent(19, 1, nullptr);
}

TEST_F(ProgressTest, WithoutARefreshEventNoSizeIsCounted) {
  // A name no other process has made an event of (events outlive the test's home directory).
  _job._refreshEventString = "QUARVEL_TEST_NO_EVENT_" + std::to_string(getpid());
  _job.ReportStopDates(1000);
  EXPECT_EQ(_job._iCurrentSize, 0);
  EXPECT_EQ(_job._iIntervalCount, 1);
}

}  // namespace
}  // namespace QuarvelBackup::test
