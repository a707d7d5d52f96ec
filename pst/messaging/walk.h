// Reads every messaging object of a file: the store, the name-to-id map, every folder from the
// root down with its tables, every message with all its property values, recipients and
// attachments (data read in pieces, embedded messages to any depth). Used by the fuzzer and by
// file checks: a walk that succeeds has decoded everything the messaging layer reads.
#pragma once

#include <cstdint>

#include "pst/messaging/pst_file.h"

namespace pst {

struct MessagingWalkStats {
  std::uint64_t folders = 0;
  std::uint64_t messages = 0;  // including associated and embedded ones
  std::uint64_t attachments = 0;
  std::uint64_t recipients = 0;
  std::uint64_t properties = 0;
  std::uint64_t value_bytes = 0;
};

// Stops at the first error. A folder reached twice (a cycle in the hierarchy) is kCorrupt.
Result<MessagingWalkStats> WalkMessaging(PstFile& file);

// WalkMessaging without the figures: the entry point of the fuzzer.
Status WalkAll(PstFile& file);

}  // namespace pst
