#include "pst/ndb/write_behind.h"

#include <csignal>
#include <system_error>
#include <utility>

#include <pthread.h>

namespace pst {

WriteBehind::~WriteBehind() {
  if (!_shared) return;
  if (!Owner()) {
    // A fork() child holds a copy of the parent's thread and its state but no thread: all of
    // it is left alone (joining would wait forever).
    static_cast<void>(_shared.release());
    return;
  }
  {
    std::unique_lock lock(_shared->mutex);
    _shared->done.wait(lock, [this] { return !_shared->asked || _shared->finished; });
    _shared->stop = true;
  }
  _shared->wake.notify_one();
  _shared->thread.join();
}

void WriteBehind::Start(std::uint64_t offset, Bytes bytes) {
  _busy = true;
  if (!_shared && !_no_thread) {
    auto shared = std::make_unique<Shared>();
    try {
      shared->thread = std::thread([this, state = shared.get()] { Run(*state); });
      _shared = std::move(shared);
      _pid = ::getpid();
    } catch (const std::system_error&) {
      _no_thread = true;  // the writes stay the owner's own
    }
  }
  if (!Owner()) {
    _inline.status = _file.Write(offset, bytes);
    _inline.bytes = std::move(bytes);
    _wrote_inline = true;
    return;
  }
  {
    std::lock_guard lock(_shared->mutex);
    _shared->offset = offset;
    _shared->bytes = std::move(bytes);
    _shared->asked = true;
    _shared->finished = false;
  }
  _shared->wake.notify_one();
}

bool WriteBehind::Done() {
  if (_wrote_inline) return true;
  std::lock_guard lock(_shared->mutex);
  return _shared->finished;
}

WriteBehind::Outcome WriteBehind::Wait() {
  _busy = false;
  if (_wrote_inline) {
    _wrote_inline = false;
    return std::exchange(_inline, Outcome{});
  }
  Shared& s = *_shared;
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&s] { return s.finished; });
  s.asked = false;
  s.finished = false;
  return Outcome{std::exchange(s.status, Status::Ok()), std::move(s.bytes)};
}

void WriteBehind::Run(Shared& s) {
  // Signals go to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] { return s.stop || (s.asked && !s.finished); });
    if (s.stop) return;
    const std::uint64_t offset = s.offset;
    Bytes bytes = std::move(s.bytes);
    lock.unlock();
    Status status = _file.Write(offset, bytes);
    lock.lock();
    s.status = std::move(status);
    s.bytes = std::move(bytes);
    s.finished = true;
    s.done.notify_all();
  }
}

}  // namespace pst
