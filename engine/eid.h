// EID: one folder to back up (its entry identifier, progress state and folder log record), and
// EIDs: the ordered list of the folders of one source store that are to be backed up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/mapi_buffer.h"
#include "host/log_pst_folder_detail.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class EID {
 public:
  EID() = default;
  EID(const EID&) = delete;
  EID& operator=(const EID&) = delete;

  // The folder's entry identifier. Either a view of bytes owned elsewhere (ShareEID: the top
  // folder's record shares its store record's buffer, which must outlive this record) or bytes
  // this record owns (OwnEID: the list entries read from the store).
  SBinary _EID{0, nullptr};
  // The folder has been handled already during the walk.
  bool _treated = false;
  // Items to copy for this folder as counted by the item counter; -1 until known. Written by
  // the counting thread, read by the copying thread.
  std::atomic<std::int32_t> _nbMaxItems{-1};
  // Instant (tick count) of the last progress update of the folder's log record; 0 at first.
  std::int64_t _lastPercentUpdate = 0;
  // The host's log record of this folder, or null.
  std::shared_ptr<QuarvelCore::LogPSTFolderDetail> _folderLog;

  void ShareEID(SBinary bytes) {
    _owned.Reset();
    _EID = bytes;
  }
  void OwnEID(OwnedBinary bytes) {
    _owned = std::move(bytes);
    _EID = _owned.View();
  }
  std::span<const BYTE> Bytes() const { return {_EID.lpb, _EID.lpb != nullptr ? _EID.cb : 0}; }

 private:
  OwnedBinary _owned;
};

class EIDs {
 public:
  explicit EIDs(TAVTraceNetNS::TraceRef TAVTraces);
  EIDs(const EIDs&) = delete;
  EIDs& operator=(const EIDs&) = delete;

  // Appends a record; list order is processing order. Returns it.
  EID* Add(std::unique_ptr<EID> eid);
  std::int32_t Count() const { return static_cast<std::int32_t>(_eids.size()); }
  // The first record whose identifier has the same byte count and bytes as `eid`, or null.
  EID* GetEID(SBinary eid) const;
  // The record at `index`, or null when out of range.
  EID* GetAt(std::int32_t index) const;

 private:
  TAVTraceNetNS::TraceRef TAVTrace;
  std::vector<std::unique_ptr<EID>> _eids;
};

}  // namespace QuarvelBackup
