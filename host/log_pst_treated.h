// The job log's record of one source PST file of a job, given by the host to the engine. The
// record is created in its job's database. The state changes (running, failed, halted, the
// dates set through the Set...Date operations, SetPSTSavePath) and the comment store the whole
// record at once; the other properties are written in memory and stored with the next state
// change or UpdateLogPSTTreatedToDB(). Every member is virtual so
// that a host can observe what the engine does with the record. Storage failures are traced and
// give false; nothing raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/job_log_database.h"
#include "host/job_result.h"
#include "host/log_pst_details.h"
#include "host/log_pst_folder_detail.h"
#include "host/tav_trace_net.h"

namespace QuarvelCore {

class LogPSTTreated {
 public:
  // A new record for the source file `pstPath` of `size` bytes in job `jobId` of `log`.
  // REQUIRES: log is not null (std::invalid_argument otherwise). Raises std::runtime_error when
  // the record cannot be stored.
  LogPSTTreated(TAVTraceNetNS::TraceRef trace, std::shared_ptr<JobLogDatabase> log,
                std::int64_t jobId, std::string pstPath, std::int64_t size);
  virtual ~LogPSTTreated() = default;

  LogPSTTreated(const LogPSTTreated&) = delete;
  LogPSTTreated& operator=(const LogPSTTreated&) = delete;

  virtual std::int32_t PSTID() const { return _row.pstId; }
  virtual std::int64_t Size() const { return _row.size; }
  virtual const std::string& Path() const { return _row.path; }

  // State changes, stored at once.
  virtual bool SetPSTRunning();
  virtual bool SetPSTResultKO();
  virtual bool SetPSTResultHalted();
  virtual bool SetStartRunDate(std::int64_t ticks);
  virtual bool SetStopRunDate(std::int64_t ticks);
  virtual bool SetEstimatedLogStopRunDate(std::int64_t ticks);
  // Stores the save path written with SetSavePath.
  virtual bool SetPSTSavePath();

  // Properties (the comment is stored at once, the others by the next store).
  virtual std::int64_t StartRun() const { return _row.startRun; }
  virtual std::int64_t StopRun() const { return _row.stopRun; }
  virtual void SetStopRun(std::int64_t ticks) { _row.stopRun = ticks; }
  virtual std::int64_t EstimatedLogStopRun() const { return _row.estimatedLogStopRun; }
  virtual JobResult Result() const { return _row.result; }
  virtual void SetResult(JobResult result) { _row.result = result; }
  virtual bool AllItemsMigrated() const { return _row.allItemsMigrated; }
  virtual void SetAllItemsMigrated(bool value) { _row.allItemsMigrated = value; }
  virtual const std::string& Comment() const { return _row.comment; }
  virtual void SetComment(const std::string& text);
  virtual const std::string& MigrateFilename() const { return _row.migrateFilename; }
  virtual void SetMigrateFilename(const std::string& path) { _row.migrateFilename = path; }
  virtual const std::string& SavePath() const { return _row.savePath; }
  virtual void SetSavePath(const std::string& path) { _row.savePath = path; }
  virtual bool AddToProfile() const { return _row.addToProfile; }
  virtual void SetAddToProfile(bool value) { _row.addToProfile = value; }

  // Stores every property written so far.
  virtual bool UpdateLogPSTTreatedToDB();

  // Attach the records of the folders and stores copied from this source; each is stored in
  // this record's database at once.
  virtual bool AddLogPSTDetails(std::shared_ptr<LogPSTDetails> details);
  virtual bool AddLogPSTFolderDetail(std::shared_ptr<LogPSTFolderDetail> folder);
  virtual const std::vector<std::shared_ptr<LogPSTFolderDetail>>& FolderDetails() const {
    return _folders;
  }
  virtual const std::vector<std::shared_ptr<LogPSTDetails>>& Details() const { return _details; }

  const std::shared_ptr<JobLogDatabase>& Log() const { return _log; }

 private:
  bool Store();

  TAVTraceNetNS::TraceRef _trace;
  std::shared_ptr<JobLogDatabase> _log;
  SourceRow _row;
  std::vector<std::shared_ptr<LogPSTFolderDetail>> _folders;
  std::vector<std::shared_ptr<LogPSTDetails>> _details;
};

}  // namespace QuarvelCore
