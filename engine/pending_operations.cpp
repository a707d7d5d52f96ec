// Operations of the job object that later layers of the engine provide (none are pending at
// present: the per-source step and the item counter are built). Until a layer provides one, it fails here with
// MAPI_E_NO_SUPPORT (or false) and traces "<name>: not built yet". A layer that implements an
// operation deletes its entry from this file.
#include <source_location>
#include <string>

#include "engine/opst.h"
#include "engine/pst_backup.h"

namespace QuarvelBackup {
namespace {

[[maybe_unused]] void NotBuilt(const TAVTraceNetNS::TraceRef& trace, const char* operation,
              const std::source_location& where = std::source_location::current()) {
  trace->TRACE_ERROR(std::string(operation) + ": not built yet", where);
}

}  // namespace

}  // namespace QuarvelBackup
