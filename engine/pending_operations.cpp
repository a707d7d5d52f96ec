// Operations of the job object that later layers of the engine provide: the per-source step
// (engine/) and the item counter (folders/). Until a layer provides one, it fails here with
// MAPI_E_NO_SUPPORT (or false) and traces "<name>: not built yet". A layer that implements an
// operation deletes its entry from this file.
#include <source_location>
#include <string>

#include "engine/opst.h"
#include "engine/pst_backup.h"

namespace QuarvelBackup {
namespace {

void NotBuilt(const TAVTraceNetNS::TraceRef& trace, const char* operation,
              const std::source_location& where = std::source_location::current()) {
  trace->TRACE_ERROR(std::string(operation) + ": not built yet", where);
}

}  // namespace

bool OPST::GetAsyncItemCount(IMsgStore* /*lppMDB*/, EIDs* /*eids*/) {
  NotBuilt(TAVTrace, "GetAsyncItemCount");
  return false;
}

}  // namespace QuarvelBackup
