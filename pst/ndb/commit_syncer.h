// Where the durable end of a commit runs. A commit writes its new pages and maps, then waits for
// the disk twice (sync, header, sync); a writer that hands that end to a CommitSyncer goes on
// with its next changes while the disk works. One job runs at a time: the writer waits for one
// before it starts the next.
//
// The job touches the file only through calls that are safe beside the writer's own reads and
// writes of other ranges (a POSIX file's fdatasync and a pwrite of the header, which nothing
// else writes while the job runs).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "pst/status.h"

namespace pst {

class CommitSyncer {
 public:
  using Job = std::function<Status()>;

  virtual ~CommitSyncer() = default;

  // Runs `job`, now or later. REQUIRES: the job started before has been waited for.
  virtual void Start(Job job) = 0;
  // True when no job is under way: Wait then returns at once.
  virtual bool Finished() = 0;
  // Waits for the job started last and returns its result once (Ok when none is pending).
  virtual Status Wait() = 0;
};

// Runs each job inside Start, on the caller's thread: commits stay as they were, durable when
// they return.
class InlineSyncer : public CommitSyncer {
 public:
  void Start(Job job) override { _result = job(); }
  bool Finished() override { return true; }
  Status Wait() override { return std::exchange(_result, Status::Ok()); }

 private:
  Status _result = Status::Ok();
};

// Runs each job on a thread of its own, joined by Wait (and by the destructor, so a job never
// outlives its syncer). When no thread can be made, the job runs inside Start.
class ThreadSyncer : public CommitSyncer {
 public:
  ThreadSyncer() = default;
  ~ThreadSyncer() override;
  ThreadSyncer(const ThreadSyncer&) = delete;
  ThreadSyncer& operator=(const ThreadSyncer&) = delete;

  void Start(Job job) override;
  bool Finished() override;
  Status Wait() override;

 private:
  std::thread _thread;
  Job _job;  // the job under way: read by its thread only
  std::atomic<bool> _done{true};
  Status _result = Status::Ok();  // written by the job's thread before _done, read after join
};

}  // namespace pst
