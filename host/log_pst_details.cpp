/*
 * Holds one store's copy totals in memory and writes them to the job log as a single row.
 */
#include "host/log_pst_details.h"

#include <exception>

namespace QuarvelCore {

LogPSTDetails::LogPSTDetails(TAVTraceNetNS::TraceRef trace, std::int32_t pstId,
                             std::string displayName, std::int64_t folders, std::int64_t items)
    : _trace(std::move(trace)) {
  _row.pstId = pstId;
  _row.displayName = std::move(displayName);
  _row.folders = folders;
  _row.items = items;
}

bool LogPSTDetails::StoreTo(const std::shared_ptr<JobLogDatabase>& log) {
  // A nonzero detailId means the row was inserted; a failed insert leaves it 0, so storing can be
  // retried.
  if (log == nullptr || _row.detailId != 0) return false;
  try {
    _row.detailId = log->InsertDetail(_row);
    return true;
  } catch (const std::exception& error) {
    if (_trace) _trace->TRACE_ERROR(error.what());
    return false;
  }
}

}  // namespace QuarvelCore
