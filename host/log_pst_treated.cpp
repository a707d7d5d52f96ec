/*
 * Keeps one source file's row in memory and rewrites it whole on each store. The constructor
 * inserts the row and obtains the identifier that later updates rely on. Folder and store records
 * added here are written to the same database and kept in lists.
 */
#include "host/log_pst_treated.h"

#include <exception>
#include <stdexcept>

namespace QuarvelCore {

LogPSTTreated::LogPSTTreated(TAVTraceNetNS::TraceRef trace, std::shared_ptr<JobLogDatabase> log,
                             std::int64_t jobId, std::string pstPath, std::int64_t size)
    : _trace(std::move(trace)), _log(std::move(log)) {
  // Tests the member because the parameter was emptied by the move.
  if (_log == nullptr) throw std::invalid_argument("LogPSTTreated: no job log given");
  _row.jobId = jobId;
  _row.path = std::move(pstPath);
  _row.size = size;
  // Reads the path from the row, since pstPath has been moved from. An exception here leaves no
  // object, so a constructed record has its identifier.
  _row.pstId = _log->InsertSource(jobId, _row.path, size);
}

bool LogPSTTreated::Store() {
  try {
    _log->UpdateSource(_row);
    return true;
  } catch (const std::exception& error) {
    if (_trace) _trace->TRACE_ERROR(error.what());
    return false;
  }
}

bool LogPSTTreated::SetPSTRunning() {
  _row.result = JobResult::Running;
  return Store();
}

bool LogPSTTreated::SetPSTResultKO() {
  _row.result = JobResult::KO;
  return Store();
}

bool LogPSTTreated::SetPSTResultHalted() {
  _row.result = JobResult::Halted;
  return Store();
}

bool LogPSTTreated::SetStartRunDate(std::int64_t ticks) {
  _row.startRun = ticks;
  return Store();
}

bool LogPSTTreated::SetStopRunDate(std::int64_t ticks) {
  _row.stopRun = ticks;
  return Store();
}

bool LogPSTTreated::SetEstimatedLogStopRunDate(std::int64_t ticks) {
  _row.estimatedLogStopRun = ticks;
  return Store();
}

// Writes the whole row, so other pending properties are stored along with the save path.
bool LogPSTTreated::SetPSTSavePath() { return Store(); }

void LogPSTTreated::SetComment(const std::string& text) {
  _row.comment = text;
  Store();
}

bool LogPSTTreated::UpdateLogPSTTreatedToDB() { return Store(); }

bool LogPSTTreated::AddLogPSTDetails(std::shared_ptr<LogPSTDetails> details) {
  if (details == nullptr) return false;
  const bool stored = details->StoreTo(_log);
  // Kept even when storing failed, so Details() can list a record the database lacks.
  _details.push_back(std::move(details));
  return stored;
}

bool LogPSTTreated::AddLogPSTFolderDetail(std::shared_ptr<LogPSTFolderDetail> folder) {
  if (folder == nullptr) return false;
  // The folder keeps the pstId it was built with; attaching does not replace it.
  const bool stored = folder->AttachTo(_log);
  _folders.push_back(std::move(folder));
  return stored;
}

}  // namespace QuarvelCore
