// A thread that writes one buffer of bytes to a file while its owner goes on: the owner hands
// over a buffer (Start), and takes it back with the result of its write (Wait) before it hands
// over the next one or touches the bytes' range. One write is under way at a time.
//
// Calls come from one thread (the owning file); the worker thread only calls `file.Write`, which
// must be safe to call from another thread while the owner reads and writes other ranges of the
// file (RandomAccessFile::ReadsFromAnyThread: a file read and written with pread and pwrite).
// The thread is made at the first Start and joined by the destructor (which waits for a write
// under way); it blocks all signals. When no thread can be made, or in a child made by fork()
// (where the parent's thread does not exist), Start writes the bytes itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

#include "pst/ndb/file.h"
#include "pst/status.h"

namespace pst {

class WriteBehind {
 public:
  explicit WriteBehind(RandomAccessFile& file) : _file(file) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Writes `bytes` at `offset`, on the thread when there is one. REQUIRES: !Busy().
  void Start(std::uint64_t offset, Bytes bytes);
  // A buffer was handed over and not yet taken back by Wait.
  bool Busy() const { return _busy; }
  // The write has ended (Wait returns at once). REQUIRES: Busy().
  bool Done();

  // Waits for the write handed over last and gives back its buffer and result.
  // REQUIRES: Busy().
  struct Outcome {
    Status status = Status::Ok();
    Bytes bytes;
  };
  Outcome Wait();

 private:
  // What the worker thread shares: in a fork() child it is never destroyed (its condition
  // variables may have waiters that exist only in the parent).
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;  // the worker: a buffer or the end
    std::condition_variable done;  // the owner: the write ended
    bool asked = false;
    bool finished = false;
    bool stop = false;
    std::uint64_t offset = 0;
    Bytes bytes;
    Status status = Status::Ok();
    std::thread thread;
  };

  void Run(Shared& s);
  bool Owner() const { return _shared && _pid == ::getpid(); }

  RandomAccessFile& _file;
  std::unique_ptr<Shared> _shared;  // made with the thread, at the first Start
  bool _no_thread = false;          // making the thread failed: never tried again
  pid_t _pid = 0;                   // the process that made the thread
  bool _busy = false;
  Outcome _inline;  // the outcome of a write Start made itself
  bool _wrote_inline = false;
};

}  // namespace pst
