// The job object: construction, the halt request and the stop checkpoints, the refresh event.
#include "engine/pst_backup.h"

#include <stdexcept>

#include "engine/job_errors.h"
#include "engine/local_time.h"
#include "engine/opst.h"
#include "platform/win32/events.h"
#include "platform/win32/handle.h"

namespace QuarvelBackup {

using TAVTraceNetNS::TraceRef;

PSTBackup::PSTBackup(TraceRef TAVTraceObject, bool CorporateMode,
                     const std::string& refreshEventString) {
  Initialize(std::move(TAVTraceObject), kBackupJob, CorporateMode, refreshEventString);
}

PSTBackup::PSTBackup(TraceRef TAVTraceObject, std::int32_t bType, bool CorporateMode) {
  // The kind is checked before Initialize runs, so a bad kind is reported even when the trace
  // object is missing too.
  if (bType != kBackupJob && bType != kMigrationJob) {
    throw std::invalid_argument("PSTBackup: unknown job kind " + std::to_string(bType));
  }
  Initialize(std::move(TAVTraceObject), bType, CorporateMode, std::string());
}

PSTBackup::PSTBackup(TraceRef TAVTraceObject, bool CorporateMode) {
  Initialize(std::move(TAVTraceObject), kBackupJob, CorporateMode, std::string());
}

PSTBackup::PSTBackup(TraceRef TAVTraceObject) {
  Initialize(std::move(TAVTraceObject), kBackupJob, false, std::string());
}

PSTMigrate::PSTMigrate(TraceRef TAVTraceObject, bool CorporateMode)
    : PSTBackup(std::move(TAVTraceObject), kMigrationJob, CorporateMode) {}

PSTBackup::~PSTBackup() {
  CloseRefreshEvent();
  // A job that failed may have left its session open or MAPI started (the failure paths leave
  // them for the next job of this object); the object gives them back when it goes.
  try {
    // An exception leaving a destructor would end the program, so errors from this block are
    // swallowed. If CloseMAPISession throws, MAPIDeInit is skipped but the records below are still
    // dropped.
    if (_lpMAPISession != nullptr) CloseMAPISession();
    if (_bMAPIInitialized) MAPIDeInit();
  } catch (...) {
  }
  // Records go before the session they were opened through, so their references are given back
  // first.
  _currentPSTSource.reset();
  _pstSources.reset();
  _pstTargetArray.reset();
}

// Common body of the constructors. It builds the target collection but leaves _pstSources null,
// and it opens no event: only the name is stored, and SignalRefreshEvent opens the handle on first
// use.
void PSTBackup::Initialize(TraceRef TAVTraceObject, std::int32_t bType, bool CorporateMode,
                           const std::string& refreshEventString) {
  if (TAVTraceObject == nullptr) throw std::invalid_argument("PSTBackup: no trace object given");
  // Must come before the move on the next line, which may leave the parameter empty; PSTArray
  // throws when given no trace object.
  _pstTargetArray = std::make_unique<PSTArray>(TAVTraceObject);
  TAVTrace = std::move(TAVTraceObject);
  _bMAPIInitialized = false;
  _typeBackup = bType;
  _bCorporate = CorporateMode;
  _iCurrentTotalPSTsSize = 0;
  _iTotalPSTsSize = 0;
  _refreshEventString = refreshEventString.empty() ? kDefaultRefreshEvent : refreshEventString;
  TAVTrace->TRACE("QuarvelRefreshEvent : " + _refreshEventString);
}

void PSTBackup::StopRunningJob(const TraceRef& callerTrace) {
  const TraceRef& trace = callerTrace != nullptr ? callerTrace : TAVTrace;
  trace->TRACE_ENTER();
  // Here HaltJobException tells the calling thread that there was nothing to halt; raised from
  // StopCheckpoint, the same type tells the job thread that it was halted.
  if (!_isBackupRunning.load()) {
    trace->TRACE("No backup jobs are running");
    _stop.store(false);
    trace->TRACE_EXIT_ERROR(HaltJobException::kText);
    throw HaltJobException();
  }
  trace->TRACE("There is a backup job running");
  trace->TRACE("++++++++++++++++++++++++++++++++++++++");
  trace->TRACE("+                                    +");
  trace->TRACE("+    RECEIVED HALT ORDER BY USER     +");
  trace->TRACE("+                                    +");
  trace->TRACE("++++++++++++++++++++++++++++++++++++++");
  // This only sets a flag and interrupts nothing: the job goes on until it reaches a
  // StopCheckpoint. Repeated requests before then merge into one halt.
  _stop.store(true);
  trace->TRACE_EXIT();
}

void PSTBackup::StopCheckpoint(bool clearRunning) {
  if (!Stop()) return;
  TAVTrace->TRACE("Stop job has been asked !");
  // The request is used up before the throw, so a checkpoint reached later, in cleanup or in the
  // next job, does not halt again for it. With clearRunning false the running flag stays set and
  // the caller has to clear it.
  _stop.store(false);
  if (clearRunning) _isBackupRunning.store(false);
  throw HaltJobException();
}

std::int64_t PSTBackup::Now() { return LocalTicksNow(); }

void PSTBackup::SignalRefreshEvent(bool openIfNeeded) {
  if (_hRefreshEvent == nullptr && openIfNeeded) {
    // The handle is kept for later calls. A failed open leaves it null, so the next call with
    // openIfNeeded tries again and picks up an event the host creates later.
    _hRefreshEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, _refreshEventString.c_str());
  }
  if (_hRefreshEvent == nullptr) return;
  TAVTrace->TRACE("Set refresh event");
  SetEvent(_hRefreshEvent);
}

// Nulling the handle makes a second call do nothing, as when the destructor runs after an earlier
// close, and lets SignalRefreshEvent open the event again.
void PSTBackup::CloseRefreshEvent() {
  if (_hRefreshEvent == nullptr) return;
  CloseHandle(_hRefreshEvent);
  _hRefreshEvent = nullptr;
}

}  // namespace QuarvelBackup
