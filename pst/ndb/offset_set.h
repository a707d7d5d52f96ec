// A set of file offsets held in one flat table (open addressing, linear probing): inserting
// and erasing cost no allocation of their own, unlike a node-based set, which matters for the
// writer's record of the space it allocated in a transaction (one insert per block written).
// Offsets are keys below 2^64 - 2 (the two largest values mark empty and erased slots).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pst {

class OffsetSet {
 public:
  void insert(std::uint64_t key) {
    if ((_used + 1) * 4 > _slots.size() * 3) Rehash(_size + 1);
    std::size_t i = Home(key);
    std::size_t gone = SIZE_MAX;
    for (;; i = (i + 1) & _mask) {
      const std::uint64_t k = _slots[i];
      if (k == key) return;
      if (k == kGone && gone == SIZE_MAX) gone = i;
      if (k == kEmpty) break;
    }
    if (gone != SIZE_MAX) {
      i = gone;
    } else {
      ++_used;
    }
    _slots[i] = key;
    ++_size;
  }

  // How many were erased: 1 when `key` was held, else 0.
  std::size_t erase(std::uint64_t key) {
    if (_size == 0) return 0;
    for (std::size_t i = Home(key);; i = (i + 1) & _mask) {
      const std::uint64_t k = _slots[i];
      if (k == kEmpty) return 0;
      if (k == key) {
        _slots[i] = kGone;
        --_size;
        return 1;
      }
    }
  }

  bool contains(std::uint64_t key) const {
    if (_size == 0) return false;
    for (std::size_t i = Home(key);; i = (i + 1) & _mask) {
      const std::uint64_t k = _slots[i];
      if (k == kEmpty) return false;
      if (k == key) return true;
    }
  }

  // Empties the set; the table keeps its size (the next transaction is likely as large).
  void clear() {
    if (_used == 0) return;
    std::fill(_slots.begin(), _slots.end(), kEmpty);
    _size = 0;
    _used = 0;
  }

  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kGone = ~std::uint64_t{0} - 1;

  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> _shift) & _mask;
  }

  // A table of room for `need` keys at most 3/4 full, without erased slots.
  void Rehash(std::size_t need) {
    std::size_t capacity = 64;
    unsigned bits = 6;
    while (need * 8 > capacity * 3) {
      capacity *= 2;
      ++bits;
    }
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(_slots);
    _mask = capacity - 1;
    _shift = 64 - bits;
    _size = 0;
    _used = 0;
    for (const std::uint64_t k : old) {
      if (k != kEmpty && k != kGone) insert(k);
    }
  }

  std::vector<std::uint64_t> _slots;
  std::size_t _mask = 0;
  unsigned _shift = 63;
  std::size_t _size = 0;  // keys held
  std::size_t _used = 0;  // slots not empty (keys and erased ones)
};

}  // namespace pst
