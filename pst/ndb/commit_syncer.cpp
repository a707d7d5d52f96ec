#include "pst/ndb/commit_syncer.h"

#include <system_error>
#include <utility>

namespace pst {

ThreadSyncer::~ThreadSyncer() {
  if (_thread.joinable()) _thread.join();
}

void ThreadSyncer::Start(Job job) {
  if (_thread.joinable()) _thread.join();  // a caller that did not wait: never two jobs at once
  _job = std::move(job);
  _done.store(false, std::memory_order_relaxed);
  const auto run = [this]() {
    _result = _job();
    _job = nullptr;
    _done.store(true, std::memory_order_release);
  };
  try {
    _thread = std::thread(run);
  } catch (const std::system_error&) {
    run();  // no thread to be had: the job runs here, durable when Start returns
  }
}

bool ThreadSyncer::Finished() { return _done.load(std::memory_order_acquire); }

Status ThreadSyncer::Wait() {
  if (_thread.joinable()) _thread.join();
  return std::exchange(_result, Status::Ok());
}

}  // namespace pst
