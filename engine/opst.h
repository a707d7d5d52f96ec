// OPST: one PST file taking part in a job, as a source or as a target: its path, the settings
// the job gave it, and the MAPI objects open on it.
//
// Ownership: the record owns the bytes of its two entry identifiers and of its service
// identifier (MAPI buffers, freed when replaced or when the record goes) and one reference to
// its open store and top folder, which ReleaseMsgStore / ReleaseMAPIFolder give back (the job
// does so for every record when it closes its MAPI session). A record destroyed while it still
// holds them releases them then, so nothing leaks on any path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/eid.h"
#include "engine/mapi_buffer.h"
#include "host/log_pst_treated.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/mapi_types.h"

class IMsgStore;
class IMAPIFolder;

namespace QuarvelBackup {

class AsyncItemCount;

class OPST {
 public:
  // REQUIRES: a trace object (std::invalid_argument otherwise).
  explicit OPST(TAVTraceNetNS::TraceRef TAVTrace);
  virtual ~OPST();

  OPST(const OPST&) = delete;
  OPST& operator=(const OPST&) = delete;

  // Text form for traces: the lines "PST Name : ", "MAPIUID : ", "Message Store EntryID : ",
  // "Root Folder EntryID : ", each ended by "\r\n" and present only when its value is set;
  // bytes as upper-case hex pairs. Empty for a new record.
  virtual std::string ToString() const;

  // Logs the store off (LOGOFF_NO_WAIT | LOGOFF_PURGE, result ignored) and releases it. Returns
  // the count Release returned, 0 when no store was open.
  ULONG ReleaseMsgStore();
  // Releases the top folder. Returns the count Release returned, 0 when none was open.
  ULONG ReleaseMAPIFolder();

  // Starts the item counter over `eids` on store lppMDB; true when its thread started.
  bool GetAsyncItemCount(IMsgStore* lppMDB, EIDs* eids);

  // Replaces the service identifier with a new MAPI buffer holding a copy of `uid` (null:
  // none). Returns the allocation's result.
  SCODE SetServiceUID(const MAPIUID* uid);

  TAVTraceNetNS::TraceRef TAVTrace;
  std::shared_ptr<QuarvelCore::LogPSTTreated> _pstLog;
  std::string _PSTName;
  std::string _backupPath;
  std::string _targetDirectory;
  std::string _backupName;
  // Owned reference, or null.
  IMsgStore* _msgStore = nullptr;
  OwnedBinary _msgStoreEID;
  // Owned reference, or null.
  IMAPIFolder* _rootMAPIFolder = nullptr;
  OwnedBinary _rootMAPIFolderEID;
  // 16-byte identifier of the profile's message service holding this file, or null.
  mapi::Buffer<MAPIUID> _MAPI_SERVICE_UID;
  ULONG _accessFlags = 0;
  EIDs _EIDsToBackup;
  std::shared_ptr<AsyncItemCount> _aSyncCountItem;
  bool _backupAllPST = false;
  bool _onlyKnownEIDs = false;
  bool _OverwriteBackup = false;
  std::string _defaultTargetPST;
  bool _ConstructPath = false;
};

}  // namespace QuarvelBackup
