#include "platform/mapi/pst_provider/read_ahead.h"

#include <utility>

namespace mapi::pst_provider {

ReadAhead::ReadAhead(std::shared_ptr<StoreContext> source, std::uint32_t folderNid)
    : _source(std::move(source)), _folderNid(folderNid) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

std::optional<StoredMessage> ReadAhead::Take(std::uint32_t nid) {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [&] { return _reading != nid && _wanted != nid; });
  if (_readyNid != nid) return std::nullopt;
  _readyNid.reset();
  std::optional<StoredMessage> ready = std::exchange(_ready, std::nullopt);
  if (_readyChanges != _source->pst->Changes()) return std::nullopt;  // the file changed since
  return ready;
}

void ReadAhead::LoadIds() {
  _loaded = true;
  auto folder = _source->pst->File().OpenFolder(_folderNid);
  if (!folder.ok()) return;
  auto ids = folder->MessageIds();
  if (!ids.ok()) return;
  _ids = std::move(ids).value();
  for (std::size_t i = 0; i < _ids.size(); ++i) _position.emplace(_ids[i], i);
}

void ReadAhead::After(std::uint32_t nid) {
  {
    std::lock_guard lock(_mutex);
    if (!_loaded) {
      std::lock_guard file(_source->pst->Mutex());
      LoadIds();
    }
    const auto at = _position.find(nid);
    if (at == _position.end() || at->second + 1 >= _ids.size()) return;
    _wanted = _ids[at->second + 1];
    _readyNid.reset();
    _ready.reset();
    if (!_thread.joinable()) _thread = std::thread([this] { Run(); });
  }
  _changed.notify_all();
}

void ReadAhead::Run() {
  // Holds the file's mutex only while it does not hold _mutex: After takes them in the other
  // order.
  std::unique_lock lock(_mutex);
  for (;;) {
    _changed.wait(lock, [&] { return _stop || _wanted.has_value(); });
    if (_stop) return;
    const std::uint32_t nid = *_wanted;
    _wanted.reset();
    _reading = nid;
    lock.unlock();
    std::optional<StoredMessage> read;
    std::uint64_t changes = 0;
    {
      std::lock_guard file(_source->pst->Mutex());
      changes = _source->pst->Changes();
      if (auto message = _source->pst->File().OpenMessage(nid); message.ok()) {
        if (auto stored = ReadStoredMessage(*_source, message.value()); stored.ok()) read = std::move(stored).value();
      }
    }
    lock.lock();
    _reading.reset();
    // A request for another message meanwhile drops this one.
    if (!_wanted) {
      _readyNid = nid;
      _ready = std::move(read);
      _readyChanges = changes;
    }
    _changed.notify_all();
  }
}

}  // namespace mapi::pst_provider
