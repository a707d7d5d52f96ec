#include "pst/ndb/read_ahead_worker.h"

#include <csignal>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

namespace pst {

ReadAheadWorker::~ReadAheadWorker() {
  if (!_shared) return;
  if (!Owner()) {
    // A fork() child holds a copy of the parent's thread and its state but no thread: joining
    // would wait forever, destroying the thread object would end the process and destroying a
    // condition variable the parent's thread waited on would wait for it. All are left alone.
    static_cast<void>(_shared.release());
    return;
  }
  {
    std::lock_guard lock(_shared->mutex);
    _shared->stop = true;
  }
  _shared->wake.notify_one();
  _shared->thread.join();
}

bool ReadAheadWorker::Owner() const { return _shared && _pid == ::getpid(); }

void ReadAheadWorker::Request(std::uint64_t offset, std::size_t n, Bytes buffer) {
  if (n == 0 || _no_thread) return;
  if (!_shared) {
    auto shared = std::make_unique<Shared>();
    try {
      shared->thread = std::thread([this, state = shared.get()] { Run(*state); });
    } catch (const std::system_error&) {
      _no_thread = true;  // the reads stay the reader's own
      return;
    }
    _shared = std::move(shared);
    _pid = ::getpid();
  } else if (!Owner()) {
    return;
  }
  Shared& s = *_shared;
  {
    std::lock_guard lock(s.mutex);
    Slot* free = nullptr;
    for (Slot& slot : s.slots) {
      if (slot.state != State::kNone && slot.at == offset && !slot.dropped) return;
      if (slot.state == State::kReading) continue;
      if (free == nullptr || slot.state == State::kNone ||
          (free->state != State::kNone && slot.asked < free->asked)) {
        free = &slot;
      }
    }
    if (free == nullptr) return;
    free->state = State::kAsked;
    free->at = offset;
    free->size = n;
    free->asked = ++s.tick;
    free->dropped = false;
    free->buffer = std::move(buffer);
    free->result.reset();
  }
  s.wake.notify_one();
}

std::optional<ReadAheadWorker::Range> ReadAheadWorker::Take(std::uint64_t offset, std::size_t n) {
  if (!Owner()) return std::nullopt;
  Shared& s = *_shared;
  std::unique_lock lock(s.mutex);
  Slot* slot = nullptr;
  for (Slot& candidate : s.slots) {
    if (candidate.state != State::kNone && !candidate.dropped && offset >= candidate.at &&
        offset - candidate.at + n <= candidate.size) {
      slot = &candidate;
    }
  }
  if (slot == nullptr) return std::nullopt;
  s.done.wait(lock, [slot] { return slot->state == State::kRead; });
  slot->state = State::kNone;
  std::optional<Result<Bytes>> result = std::move(slot->result);
  slot->result.reset();
  if (slot->dropped || !result || !result->ok()) return std::nullopt;
  return Range{slot->at, std::move(*result).value()};
}

void ReadAheadWorker::Drop(std::uint64_t offset, std::uint64_t n) {
  if (!Owner() || n == 0) return;
  std::lock_guard lock(_shared->mutex);
  for (Slot& slot : _shared->slots) {
    if (slot.state == State::kNone || !(offset < slot.at + slot.size && slot.at < offset + n)) continue;
    if (slot.state == State::kReading) {
      slot.dropped = true;  // under way: its bytes are not given when it ends
    } else {
      slot.state = State::kNone;  // asked for (never read) or read (never given)
      slot.result.reset();
    }
  }
}

void ReadAheadWorker::Run(Shared& s) {
  // Signals go to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(s.mutex);
  for (;;) {
    Slot* next = nullptr;
    s.wake.wait(lock, [&s, &next] {
      next = nullptr;
      for (Slot& slot : s.slots) {
        if (slot.state == State::kAsked && (next == nullptr || slot.asked < next->asked)) next = &slot;
      }
      return s.stop || next != nullptr;
    });
    if (s.stop) return;
    next->state = State::kReading;
    const std::uint64_t at = next->at;
    const std::size_t size = next->size;
    Bytes bytes = std::move(next->buffer);
    next->buffer = Bytes();
    lock.unlock();
    const Status read = _file.ReadInto(at, size, bytes);
    lock.lock();
    if (read.ok()) {
      next->result.emplace(std::move(bytes));
    } else {
      next->result.emplace(read);
    }
    next->state = State::kRead;
    s.done.notify_all();
  }
}

}  // namespace pst
