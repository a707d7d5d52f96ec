// The job log's summary of one store's copy: the folders and items a whole-store pass copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/job_log_database.h"
#include "host/tav_trace_net.h"

namespace QuarvelCore {

class LogPSTDetails {
 public:
  LogPSTDetails(TAVTraceNetNS::TraceRef trace, std::int32_t pstId, std::string displayName,
                std::int64_t folders, std::int64_t items);
  virtual ~LogPSTDetails() = default;

  virtual std::int32_t PSTID() const { return _row.pstId; }
  virtual const std::string& DisplayName() const { return _row.displayName; }
  virtual std::int64_t Folders() const { return _row.folders; }
  virtual std::int64_t Items() const { return _row.items; }

  // Stores the record in `log` (done once, by LogPSTTreated::AddLogPSTDetails).
  virtual bool StoreTo(const std::shared_ptr<JobLogDatabase>& log);

 private:
  TAVTraceNetNS::TraceRef _trace;
  DetailRow _row;
};

}  // namespace QuarvelCore
