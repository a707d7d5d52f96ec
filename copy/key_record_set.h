// KeyRecordSet: the 32-byte records of a target folder's key list, kept in the order they were
// added with an index for lookups: 32 bytes a record and a slot of 4 bytes for at most every
// second slot of the index, where a set of strings takes about four times that (a folder's
// list holds one key per message it ever backed up).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class KeyRecordSet {
 public:
  using Record = std::array<BYTE, 32>;

  // Adds record; false (and nothing added) when it is present.
  bool Insert(const Record& record);
  bool Contains(const Record& record) const;
  // Makes room for `count` records in all.
  void Reserve(std::size_t count);

  std::size_t Size() const { return _records.size(); }
  // The records in the order they were added.
  const std::vector<Record>& Records() const { return _records; }

 private:
  // The slot that holds record, or the empty slot where it would go. REQUIRES: slots exist.
  std::size_t SlotOf(const Record& record) const;
  void Rehash(std::size_t slotCount);

  std::vector<Record> _records;
  std::vector<std::uint32_t> _slots;  // 1 + the index of a record in _records; 0: empty
};

}  // namespace QuarvelBackup
