// The job log's record of one folder backed up: its target file, settings, progress and result.
// The record is kept in memory until it is attached to its source's record
// (LogPSTTreated::AddLogPSTFolderDetail); from then on each change is stored as it is made.
// Every member is virtual so that a host can observe what the engine does with the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/job_log_database.h"
#include "host/job_result.h"
#include "host/tav_trace_net.h"

namespace QuarvelCore {

class LogPSTFolderDetail {
 public:
  // The identifier of the current job: the job created last in this process (else the last
  // one in $QUARVEL_HOME/joblog.db, else 0). A storage failure is traced and gives 0.
  static std::int64_t GetLastJobID(const TAVTraceNetNS::TraceRef& trace);

  // `initialResult` is the JobResult the folder starts in (the engine passes 5, Running);
  // `folderKind` 1 is a folder chosen for backup; `size` and `comment` start the folder's
  // size and comment (the engine passes 0 and empty text).
  LogPSTFolderDetail(TAVTraceNetNS::TraceRef trace, std::int64_t jobId, std::string entryIdHex,
                     std::int32_t pstId, std::string targetFile, int initialResult, bool noBackup,
                     bool includeSubfolders, bool deleteAttachments, int folderKind,
                     std::string displayName, std::int64_t size, std::string comment);
  virtual ~LogPSTFolderDetail() = default;

  // Percent done, read and written by the engine; UpdatePercentComp() stores it.
  std::int32_t _folderPercentComp = 0;

  virtual bool UpdatePercentComp();
  virtual bool SetFolderLogResult(JobResult result);
  virtual bool SetFolderLogResult(JobResult result, const std::string& text);
  virtual bool SetFolderLogPSTTargetFile(const std::string& path);
  virtual bool SetFolderSize(std::int64_t size);

  // Stores the record in `log` and keeps storing its changes there (done once, by
  // LogPSTTreated::AddLogPSTFolderDetail).
  virtual bool AttachTo(const std::shared_ptr<JobLogDatabase>& log);

  // The record as last written.
  virtual FolderRow Row() const;

 private:
  bool Store();

  TAVTraceNetNS::TraceRef _trace;
  std::shared_ptr<JobLogDatabase> _log;
  FolderRow _row;
};

}  // namespace QuarvelCore
