// A syncer for tests that runs the durable end of a commit late, on the writer's thread: when
// the writer asks for the `delay`-th time whether it finished (each change asks once, before it
// writes), or when it waits for it (delay 0: only then). The next commit's changes thus write
// before the header of the commit before, as they may when that end runs on a thread.
#pragma once

#include <utility>

#include "pst/ndb/commit_syncer.h"
#include "pst/status.h"

namespace pst::test {

class DelayedSyncer : public CommitSyncer {
 public:
  explicit DelayedSyncer(int delay) : _delay(delay) {}
  void Start(Job job) override {
    _job = std::move(job);
    _asked = 0;
  }
  bool Finished() override {
    if (_job && _delay != 0 && ++_asked >= _delay) Run();
    return !_job;
  }
  Status Wait() override {
    if (_job) Run();
    return std::exchange(_result, Status::Ok());
  }

 private:
  void Run() {
    _result = _job();
    _job = nullptr;
  }
  int _delay;
  int _asked = 0;
  Job _job;
  Status _result = Status::Ok();
};

}  // namespace pst::test
