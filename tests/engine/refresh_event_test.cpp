// The host's refresh event as the progress report uses it: a named event created by the test as
// the host would, with a second thread waiting on it, and the stop-date estimates made every
// 50 MiB of copied message data, with and without a source log record and a host event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/eid.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "host/capturing_trace.h"
#include "host/job_log_database.h"
#include "host/log_pst_folder_detail.h"
#include "platform/win32/events.h"
#include "platform/win32/handle.h"
#include "tests/engine/job_test_support.h"

namespace QuarvelBackup {
namespace {

using TAVTraceNetNS::CapturingTrace;
using test::RecordingLog;

constexpr std::int64_t kInterval = 52'428'800;
constexpr std::int64_t kSecond = 10'000'000;

class ProgressJob : public PSTBackup {
 public:
  using PSTBackup::PSTBackup;
  using PSTBackup::_currentPSTSource;
  using PSTBackup::_hRefreshEvent;
  using PSTBackup::_iCurrentSize;
  using PSTBackup::_iCurrentTotalPSTsSize;
  using PSTBackup::_iIntervalCount;
  using PSTBackup::_iLogStartedTimeSpan;
  using PSTBackup::_iStartTimeSpan;
  using PSTBackup::_iTotalPSTsSize;
  using PSTBackup::CloseRefreshEvent;
  using PSTBackup::Now;
  using PSTBackup::ReportFolderPercent;
  using PSTBackup::ReportStopDates;
  using PSTBackup::SignalRefreshEvent;
};

// Waits on the host's event from a thread of its own and counts the wake-ups it sees.
class HostWaiter {
 public:
  explicit HostWaiter(HANDLE event)
      : _thread([this, event] {
          while (!_quit.load()) {
            if (WaitForSingleObject(event, 20) == WAIT_OBJECT_0 && !_quit.load()) ++_wakeUps;
          }
        }) {}
  ~HostWaiter() { Stop(); }
  HostWaiter(const HostWaiter&) = delete;
  HostWaiter& operator=(const HostWaiter&) = delete;

  // Waits until `n` wake-ups were seen (at most 5 s); the count seen.
  int WaitFor(int n) {
    for (int i = 0; i < 500 && _wakeUps.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return _wakeUps.load();
  }
  int WakeUps() const { return _wakeUps.load(); }
  void Stop() {
    _quit.store(true);
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::atomic<bool> _quit{false};
  std::atomic<int> _wakeUps{0};
  std::thread _thread;
};

class RefreshEventTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_event);
    _job._currentPSTSource = std::make_shared<OPST>(_trace);
  }
  // Gives the current source a log record of `size` bytes.
  std::shared_ptr<RecordingLog> GiveLogRecord(std::int64_t size) {
    auto log = std::make_shared<RecordingLog>(_trace, _log, _jobId, "C:\\mail\\a.pst", size);
    _job._currentPSTSource->_pstLog = log;
    return log;
  }
  static int Count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  const std::string _eventName = "QUARVEL_TEST_PROGRESS_" + std::to_string(getpid());
  win32::UniqueHandle _event{CreateEventA(nullptr, FALSE, FALSE, _eventName.c_str())};
  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
  std::shared_ptr<QuarvelCore::JobLogDatabase> _log = QuarvelCore::JobLogDatabase::OpenInMemory();
  std::int64_t _jobId = _log->CreateJob("Backup", 0);
  ProgressJob _job{_trace, false, _eventName};
};

TEST_F(RefreshEventTest, SignalsWakeTheHostAndOnlyOpeningPointsOpenTheEvent) {
  HostWaiter host(_event.get());
  // A point that does not open the event does nothing while no handle is open.
  _job.SignalRefreshEvent(false);
  EXPECT_EQ(_job._hRefreshEvent, nullptr);
  EXPECT_FALSE(_trace->Has("Set refresh event"));

  _job.SignalRefreshEvent(true);
  ASSERT_NE(_job._hRefreshEvent, nullptr);
  EXPECT_EQ(host.WaitFor(1), 1);
  // Now open, the non-opening points signal too.
  _job.SignalRefreshEvent(false);
  EXPECT_EQ(host.WaitFor(2), 2);

  _job.CloseRefreshEvent();
  EXPECT_EQ(_job._hRefreshEvent, nullptr);
  _job.SignalRefreshEvent(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(host.WakeUps(), 2);
  // The next opening point opens it again.
  _job.SignalRefreshEvent(true);
  EXPECT_EQ(host.WaitFor(3), 3);
  _job.CloseRefreshEvent();
}

TEST_F(RefreshEventTest, APercentageUpdateAndThePlaceholderWakeTheHost) {
  HostWaiter host(_event.get());
  EID eid;
  eid._folderLog = std::make_shared<QuarvelCore::LogPSTFolderDetail>(_trace, 1, "00", 1, "a.pst", 5, false, false,
                                                                      false, 1, "Inbox", 0, "");
  _job.ReportFolderPercent(1, 1, &eid);  // still counting: 5%
  EXPECT_EQ(eid._folderLog->_folderPercentComp, 5);
  EXPECT_EQ(host.WaitFor(1), 1);
  eid._nbMaxItems = 20;
  eid._lastPercentUpdate = 0;
  _job.ReportFolderPercent(9, 1, &eid);
  EXPECT_EQ(eid._folderLog->_folderPercentComp, 50);
  EXPECT_EQ(host.WaitFor(2), 2);

  // An entry whose folder could not be opened counts 0 and keeps the placeholder, silently.
  EID unopened;
  unopened._folderLog = std::make_shared<QuarvelCore::LogPSTFolderDetail>(_trace, 1, "00", 1, "a.pst", 5, false,
                                                                           false, false, 2, "Lost", 0, "");
  _job.ReportFolderPercent(1, 1, &unopened);
  unopened._nbMaxItems = 0;
  unopened._lastPercentUpdate = 0;
  _job.ReportFolderPercent(5, 1, &unopened);
  EXPECT_EQ(unopened._folderLog->_folderPercentComp, 5);
  EXPECT_EQ(host.WaitFor(3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(host.WakeUps(), 3);
  _job.CloseRefreshEvent();
}

TEST_F(RefreshEventTest, EachIntervalEstimatesTheStopDatesOfTheSourceAndOfTheJob) {
  HostWaiter host(_event.get());
  const auto log = GiveLogRecord(4 * kInterval);
  const std::int64_t now = ProgressJob::Now();
  _job._iStartTimeSpan = now - 10 * kSecond;
  _job._iLogStartedTimeSpan = now - 20 * kSecond;
  _job._iTotalPSTsSize = 8 * kInterval;

  _job.ReportStopDates(kInterval);  // not past the first interval yet
  EXPECT_EQ(_job._iCurrentSize, kInterval);
  EXPECT_EQ(_job._iIntervalCount, 1);
  EXPECT_EQ(Count(log->Calls(), "SetStopRunDate"), 0);

  _job.ReportStopDates(kInterval);  // 2 of 4 intervals of the source copied in 10 s
  EXPECT_EQ(_job._iCurrentSize, 2 * kInterval);
  EXPECT_EQ(_job._iCurrentTotalPSTsSize, 2 * kInterval);
  EXPECT_EQ(_job._iIntervalCount, 2);
  EXPECT_EQ(Count(log->Calls(), "SetStopRunDate"), 1);
  // 2 of the source's 4 intervals took 10 s: 10 s are left.
  EXPECT_GE(log->StopRun(), now + 10 * kSecond);
  EXPECT_LE(log->StopRun(), now + 15 * kSecond);
  EXPECT_EQ(host.WaitFor(1), 1);
  EXPECT_TRUE(_trace->HasPart("Current PST stop date estimated at  "));
  EXPECT_TRUE(_trace->HasPart("Current LOG stop date estimated at  "));
  // The job's 2 of 8 intervals took 20 s: 60 s are left.
  const std::int64_t jobEstimate = log->EstimatedLogStopRun();
  EXPECT_GE(jobEstimate, now + 60 * kSecond);
  EXPECT_LE(jobEstimate, now + 70 * kSecond);

  // A source that copies more than its size never estimates a date in the past.
  _job.ReportStopDates(3 * kInterval);
  EXPECT_EQ(_job._iIntervalCount, 3);
  EXPECT_EQ(Count(log->Calls(), "SetStopRunDate"), 2);
  EXPECT_GE(log->StopRun(), now);
  EXPECT_LE(log->StopRun(), now + 5 * kSecond);
  EXPECT_EQ(host.WaitFor(2), 2);
  _job.CloseRefreshEvent();
}

TEST_F(RefreshEventTest, ASourceWithoutLogRecordStoresNoEstimateButStillWakesTheHost) {
  HostWaiter host(_event.get());
  _job._iTotalPSTsSize = 4 * kInterval;
  _job._iStartTimeSpan = _job._iLogStartedTimeSpan = ProgressJob::Now() - kSecond;
  _job.ReportStopDates(2 * kInterval);
  EXPECT_EQ(_job._iCurrentSize, 2 * kInterval);
  EXPECT_EQ(_job._iIntervalCount, 2);
  EXPECT_FALSE(_trace->HasPart("Current PST stop date estimated at  "));
  EXPECT_EQ(host.WaitFor(1), 1);

  // Nor does a folder without a log record get a percentage.
  EID eid;
  eid._nbMaxItems = 10;
  _job.ReportFolderPercent(10, 1, &eid);
  EXPECT_EQ(eid._lastPercentUpdate, 0);
  _job.CloseRefreshEvent();
}

TEST_F(RefreshEventTest, WithoutAHostEventPercentagesAreWrittenButNoDateIsEstimated) {
  ProgressJob job(_trace, false, "QUARVEL_TEST_NOBODY_" + std::to_string(getpid()));
  job._currentPSTSource = _job._currentPSTSource;
  const auto log = GiveLogRecord(kInterval);
  job._iTotalPSTsSize = kInterval;
  job._iStartTimeSpan = job._iLogStartedTimeSpan = ProgressJob::Now() - kSecond;

  EID eid;
  eid._folderLog = std::make_shared<QuarvelCore::LogPSTFolderDetail>(_trace, 1, "00", 1, "a.pst", 5, false, false,
                                                                      false, 1, "Inbox", 0, "");
  job.ReportFolderPercent(1, 1, &eid);
  EXPECT_EQ(eid._folderLog->_folderPercentComp, 5);
  eid._nbMaxItems = 4;
  eid._lastPercentUpdate = 0;
  job.ReportFolderPercent(3, 1, &eid);
  EXPECT_EQ(eid._folderLog->_folderPercentComp, 100);

  for (int i = 0; i < 3; ++i) job.ReportStopDates(kInterval);
  EXPECT_EQ(job._hRefreshEvent, nullptr);
  EXPECT_EQ(job._iCurrentSize, 0);
  EXPECT_EQ(job._iCurrentTotalPSTsSize, 0);
  EXPECT_EQ(job._iIntervalCount, 1);
  EXPECT_EQ(Count(log->Calls(), "SetStopRunDate"), 0);
  EXPECT_EQ(log->EstimatedLogStopRun(), 0);
  EXPECT_FALSE(_trace->Has("Set refresh event"));
}

}  // namespace
}  // namespace QuarvelBackup
