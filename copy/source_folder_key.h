// SourceFolderKey: the identity of one backed-up source message, its entry identifier and the
// version given by its last-modification time, and the 32-byte record it is stored as in a
// target folder's key list (PR_HOLLIN_BACKUPEDITEMS).
//
// Record layout (32 bytes, no padding):
//   0..23   the entry identifier, zero-filled up to 24 bytes, cut after 24
//   24..27  dwHighDateTime of the last-modification time, most significant byte first
//   28..31  dwLowDateTime, most significant byte first
// so bytes 24..31 are the 64-bit time in big-endian order.
//
// Key text: the identifier as upper-case hex pairs, ":", the 8 time bytes as hex pairs (65
// characters for a 24-byte identifier). Two keys are the same message version exactly when
// their texts are equal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/mapi_buffer.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class SourceFolderKey {
 public:
  // Size of one stored record and of the identifier part of it.
  static constexpr std::size_t kRecordSize = 32;
  static constexpr std::size_t kEntryIdSize = 24;

  // A key of message `entryId` at version `lastModification`; copies the identifier's bytes
  // into a MAPI buffer of its own. std::bad_alloc when that buffer cannot be allocated.
  SourceFolderKey(TAVTraceNetNS::TraceRef trace, const SBinary& entryId, const FILETIME& lastModification);
  // An empty key: no identifier, time 0; filled by DecodeFrom.
  explicit SourceFolderKey(TAVTraceNetNS::TraceRef trace);
  SourceFolderKey(const SourceFolderKey&) = delete;
  SourceFolderKey& operator=(const SourceFolderKey&) = delete;

  // The key stored in `record` (always with a 24-byte identifier). std::bad_alloc when the
  // identifier's buffer cannot be allocated.
  static std::unique_ptr<SourceFolderKey> DecodeFrom(TAVTraceNetNS::TraceRef trace,
                                                     std::span<const BYTE, kRecordSize> record);
  // Writes this key's record into `record`.
  void EncodeTo(std::span<BYTE, kRecordSize> record) const;

  // The key text.
  std::string ToString() const;
  // The key text appended to `text`.
  void AppendText(std::string& text) const;

  TAVTraceNetNS::TraceRef TAVTrace;
  OwnedBinary _SourceEID;
  // dwHighDateTime * 2^32 + dwLowDateTime (100 ns since 1601-01-01 UTC).
  std::uint64_t _LastModificationDate = 0;
  // The same number, most significant byte first.
  std::array<BYTE, 8> _LastModificationDateBinary{};
};

}  // namespace QuarvelBackup
