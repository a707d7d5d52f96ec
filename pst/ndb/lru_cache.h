// A small least-recently-used map: the bounded caches of pages and blocks.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace pst {

template <typename Key, typename Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : _capacity(capacity) {}

  // The cached value, or nullptr; a hit makes the entry the most recent.
  const Value* Find(const Key& key) {
    const auto it = _index.find(key);
    if (it == _index.end()) return nullptr;
    _order.splice(_order.begin(), _order, it->second);
    return &it->second->second;
  }

  // Inserts or replaces; drops the least recent entry beyond the capacity.
  void Insert(const Key& key, Value value) {
    const auto it = _index.find(key);
    if (it != _index.end()) {
      it->second->second = std::move(value);
      _order.splice(_order.begin(), _order, it->second);
      return;
    }
    _order.emplace_front(key, std::move(value));
    _index.emplace(key, _order.begin());
    if (_order.size() > _capacity) {
      _index.erase(_order.back().first);
      _order.pop_back();
    }
  }

  std::size_t size() const { return _order.size(); }

 private:
  std::size_t _capacity;
  std::list<std::pair<Key, Value>> _order;
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> _index;
};

}  // namespace pst
