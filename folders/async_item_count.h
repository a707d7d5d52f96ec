// AsyncItemCount: counts, on a worker thread of its own, the items that the listed-folders pass
// will copy for each entry of a store's list of folders to back up, so that the copy can show a
// percentage. An entry's count is the number of folders it backs up plus their messages: its own
// folder and, with include-subfolders, every folder below it except marked or no-backup folders
// and everything below those. Each count is stored once into the entry's _nbMaxItems, which the
// copying thread reads without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "host/tav_trace_net.h"
#include "platform/mapi/com_ptr.h"
#include "platform/mapi/mapi_types.h"

class IMsgStore;

namespace QuarvelBackup {

class EIDs;

class AsyncItemCount {
 public:
  // Keeps a reference to lppMDB. REQUIRES: `eids` outlives this counter.
  AsyncItemCount(TAVTraceNetNS::TraceRef TAVTraceObject, IMsgStore* lppMDB, EIDs* eids);
  // Kill().
  ~AsyncItemCount();
  AsyncItemCount(const AsyncItemCount&) = delete;
  AsyncItemCount& operator=(const AsyncItemCount&) = delete;

  // Starts the worker thread; false (traced) when it cannot be started or runs already.
  bool Launch();
  // Asks the worker to stop between two MAPI calls and waits until it has ended; true. The
  // entry being counted when the stop came, and those after it, keep -1.
  bool Kill();
  // Waits until the worker has counted every entry (at once when it is not running).
  void Wait();

 private:
  void GetElementCountThread();
  // Counts the folder `entryId` (and below it, as its settings say) into _currentItemCount.
  HRESULT GetElementCount(const SBinary& entryId, bool hasParent);

  TAVTraceNetNS::TraceRef TAVTrace;
  mapi::ComPtr<IMsgStore> _msgStore;
  EIDs* _EIDs;
  std::int32_t _currentItemCount = 0;
  bool _firstFold = true;
  std::atomic<bool> _abort{false};
  std::thread oThread;
};

}  // namespace QuarvelBackup
