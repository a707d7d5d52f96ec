#include "copy/key_record_set.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace QuarvelBackup {
namespace {

constexpr std::size_t kMinSlots = 16;

std::size_t HashOf(const KeyRecordSet::Record& record) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

}  // namespace

std::size_t KeyRecordSet::SlotOf(const Record& record) const {
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t slot = HashOf(record) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = _slots[slot];
    if (held == 0 || _records[held - 1] == record) return slot;
  }
}

void KeyRecordSet::Rehash(std::size_t slotCount) {
  _slots.assign(slotCount, 0);
  for (std::size_t i = 0; i < _records.size(); ++i) _slots[SlotOf(_records[i])] = static_cast<std::uint32_t>(i + 1);
}

void KeyRecordSet::Reserve(std::size_t count) {
  _records.reserve(count);
  std::size_t slots = kMinSlots;
  while (slots < 2 * count) slots *= 2;
  if (slots > _slots.size()) Rehash(slots);
}

bool KeyRecordSet::Contains(const Record& record) const {
  return !_slots.empty() && _slots[SlotOf(record)] != 0;
}

bool KeyRecordSet::Insert(const Record& record) {
  if (_records.size() >= UINT32_MAX - 1) throw std::length_error("key list too long");
  if (2 * (_records.size() + 1) > _slots.size()) Rehash(std::max(kMinSlots, 2 * _slots.size()));
  const std::size_t slot = SlotOf(record);
  if (_slots[slot] != 0) return false;
  // A loaded list is reserved to its size: the keys a run adds to it grow it by a quarter at a
  // time rather than double it (a large folder's list then takes 1.25 times its size, not twice).
  if (_records.size() == _records.capacity()) _records.reserve(_records.size() + _records.size() / 4 + 16);
  _records.push_back(record);
  _slots[slot] = static_cast<std::uint32_t>(_records.size());
  return true;
}

}  // namespace QuarvelBackup
