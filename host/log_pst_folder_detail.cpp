/*
 * Keeps one folder's log row in memory and mirrors it to the job log once attached. Changes made
 * before AttachTo go out with its insert; after it, the setters rewrite the row through Store.
 * Progress sits apart in a public field, so it is copied into the row before a write. Storage
 * exceptions end as a trace line and a false result.
 */
#include "host/log_pst_folder_detail.h"

#include <exception>

namespace QuarvelCore {

std::int64_t LogPSTFolderDetail::GetLastJobID(const TAVTraceNetNS::TraceRef& trace) {
  try {
    return JobLogDatabase::LastJobId();
  } catch (const std::exception& error) {
    if (trace) trace->TRACE_ERROR(error.what());
    return 0;
  }
}

LogPSTFolderDetail::LogPSTFolderDetail(TAVTraceNetNS::TraceRef trace, std::int64_t jobId,
                                       std::string entryIdHex, std::int32_t pstId,
                                       std::string targetFile, int initialResult, bool noBackup,
                                       bool includeSubfolders, bool deleteAttachments,
                                       int folderKind, std::string displayName, std::int64_t size,
                                       std::string comment)
    : _trace(std::move(trace)) {
  _row.jobId = jobId;
  _row.entryId = std::move(entryIdHex);
  _row.pstId = pstId;
  _row.targetFile = std::move(targetFile);
  // The number is cast unchecked, so the caller must pass a JobResult value; 5 gives Running.
  _row.result = static_cast<JobResult>(initialResult);
  _row.noBackup = noBackup;
  _row.includeSubfolders = includeSubfolders;
  _row.deleteAttachments = deleteAttachments;
  _row.folderKind = folderKind;
  _row.displayName = std::move(displayName);
  _row.size = size;
  _row.comment = std::move(comment);
}

bool LogPSTFolderDetail::AttachTo(const std::shared_ptr<JobLogDatabase>& log) {
  if (log == nullptr || _log != nullptr) return false;
  try {
    _row.percent = _folderPercentComp;
    _row.folderId = log->InsertFolder(_row);
    // Set only after the insert succeeds, so a failed attach leaves the record detached and
    // AttachTo can be called again.
    _log = log;
    return true;
  } catch (const std::exception& error) {
    if (_trace) _trace->TRACE_ERROR(error.what());
    return false;
  }
}

bool LogPSTFolderDetail::Store() {
  _row.percent = _folderPercentComp;
  // Before attachment a setter returns false, yet its new value stays in the row for the later
  // insert.
  if (_log == nullptr) return false;
  try {
    _log->UpdateFolder(_row);
    return true;
  } catch (const std::exception& error) {
    if (_trace) _trace->TRACE_ERROR(error.what());
    return false;
  }
}

bool LogPSTFolderDetail::UpdatePercentComp() { return Store(); }

bool LogPSTFolderDetail::SetFolderLogResult(JobResult result) {
  _row.result = result;
  return Store();
}

bool LogPSTFolderDetail::SetFolderLogResult(JobResult result, const std::string& text) {
  _row.result = result;
  _row.comment = text;
  return Store();
}

bool LogPSTFolderDetail::SetFolderLogPSTTargetFile(const std::string& path) {
  _row.targetFile = path;
  return Store();
}

bool LogPSTFolderDetail::SetFolderSize(std::int64_t size) {
  _row.size = size;
  return Store();
}

FolderRow LogPSTFolderDetail::Row() const {
  // Works on a copy because _row.percent may lag behind _folderPercentComp until the next store.
  FolderRow row = _row;
  row.percent = _folderPercentComp;
  return row;
}

}  // namespace QuarvelCore
