// Progress of a folder backup: the percentage done of the starting folder in its log record
// (5 points and 2 seconds apart at least, 5% while its items are still being counted) and,
// every 50 MiB of copied message data, the estimated stop dates of the source and of the job.
// The per-message lines are written at the verbose level only: a host that traces at the
// verbose level to see every message (and files only the normal lines) would otherwise file
// four lines for every message.
#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/eid.h"
#include "engine/local_time.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "platform/win32/events.h"

namespace QuarvelBackup {
namespace {

constexpr std::int64_t kIntervalBytes = 52'428'800;  // 50 MiB
constexpr std::int32_t kMinimumStep = 5;
constexpr std::int32_t kPlaceholderPercent = 5;
constexpr std::int64_t kMinimumTicksBetweenUpdates = 20'000'000;  // 2.0 s in 100 ns units

}  // namespace

void PSTBackup::ReportFolderPercent(std::int64_t items, std::int64_t folders, EID* eid) {
  if (eid == nullptr || eid->_folderLog == nullptr) return;
  auto& log = *eid->_folderLog;
  const std::int32_t maxItems = eid->_nbMaxItems.load();
  const bool verbose = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_VERBOSE;
  if (maxItems > 0) {
    const std::int64_t done = items + folders;
    const std::int64_t percent = done * 100 / maxItems;  // exact, truncated toward zero
    if (percent < log._folderPercentComp + kMinimumStep) return;
    // The clock is read only for a step that may be reported: this runs for every message.
    const std::int64_t now = Now();
    if (now - eid->_lastPercentUpdate < kMinimumTicksBetweenUpdates) {
      TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "No need to update because less than 2 seconds between 2 compute");
      return;
    }
    log._folderPercentComp = static_cast<std::int32_t>(std::min<std::int64_t>(percent, INT32_MAX));
    log.UpdatePercentComp();
    eid->_lastPercentUpdate = now;
    TAVTrace->TRACE("% ACCOMPLISHED : " + std::to_string(percent) + " " + std::to_string(done) + " over " +
                    std::to_string(maxItems) + " items (Items: " + std::to_string(items) +
                    " folders: " + std::to_string(folders) + ")");
    if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Openning QuarvelRefreshEvent");
    SignalRefreshEvent(true);
    return;
  }
  const bool placeholder = log._folderPercentComp == 0;
  const bool exactlyVerbose = TAVTrace->CurrentTracelvl() == TAVTraceNetNS::TRACELVL_VERBOSE;
  if (!placeholder && !exactlyVerbose) return;
  const std::int64_t now = Now();
  if (exactlyVerbose && now - eid->_lastPercentUpdate >= kMinimumTicksBetweenUpdates) {
    TAVTrace->TRACE("% ACCOMPLISHED : NOT AVAILABLE (still computing) SET TO 5%");
  }
  if (placeholder) {
    log._folderPercentComp = kPlaceholderPercent;
    log.UpdatePercentComp();
    eid->_lastPercentUpdate = now;
    SignalRefreshEvent(true);
  }
}

void PSTBackup::ReportStopDates(std::int64_t messageSize) {
  const bool verbose = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_VERBOSE;
  if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Openning QuarvelRefreshEvent");
  if (_hRefreshEvent == nullptr) _hRefreshEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, _refreshEventString.c_str());
  if (_hRefreshEvent == nullptr) return;
  _iCurrentSize += messageSize;
  _iCurrentTotalPSTsSize += messageSize;
  if (verbose) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Event opened. Check if interval size is overhead");
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Current total size (Kb): " + std::to_string(_iCurrentSize / 1024));
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE,
                    "Interval size (Kb): " + std::to_string(_iIntervalCount * kIntervalBytes / 1024));
  }
  if (_iCurrentSize <= _iIntervalCount * kIntervalBytes) return;
  TAVTrace->TRACE("Make estimated size compute of current PST");
  const std::int64_t now = Now();
  const auto& log = _currentPSTSource != nullptr ? _currentPSTSource->_pstLog : nullptr;
  if (log != nullptr) {
    const std::int64_t size = log->Size();
    const std::int64_t done = std::min(size, _iCurrentSize);
    const std::int64_t estimate = now + (now - _iStartTimeSpan) * (size - done) / _iCurrentSize;
    TAVTrace->TRACE("Current PST stop date estimated at  " + FormatTicks(estimate));
    log->SetStopRunDate(estimate);
  }
  if (_iTotalPSTsSize > 0 && _iCurrentTotalPSTsSize > 0) {
    TAVTrace->TRACE("Make estimated size compute of current Log");
    const std::int64_t done = std::min(_iTotalPSTsSize, _iCurrentTotalPSTsSize);
    const std::int64_t estimate =
        now + (now - _iLogStartedTimeSpan) * (_iTotalPSTsSize - done) / _iCurrentTotalPSTsSize;
    TAVTrace->TRACE("Current LOG stop date estimated at  " + FormatTicks(estimate));
    if (log != nullptr) log->SetEstimatedLogStopRunDate(estimate);
  }
  TAVTrace->TRACE("Set refresh event");
  SetEvent(_hRefreshEvent);
  ++_iIntervalCount;
}

}  // namespace QuarvelBackup
