// A thread that reads ranges of a file ahead of the reader that will ask for them, so that the
// system calls and the copies out of the page cache happen while the reader works on the bytes
// it already has. It holds up to kRanges ranges at a time (one for each place a reader goes on
// through the file), each asked for, being read, or read and waiting to be taken.
//
// Its bytes are an offer, never an answer: a range whose read failed, came up short of what the
// taker needs or was dropped because a write touched it is simply not given, and the taker reads
// the file itself (so every error is reported by the taker's own read, as without this worker).
//
// Calls come from one thread at a time (the owning file serializes them); the worker thread
// only calls `file.ReadInto`, which must be safe to call from another thread while the owner uses
// the file (RandomAccessFile::ReadsFromAnyThread). The thread is made at the first Request and
// joined by the destructor; it blocks all signals. In a child made by fork() the thread does
// not exist: every call there behaves as if nothing was ever asked for, and the destructor
// leaves the parent's thread object alone.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/types.h>

#include "pst/ndb/file.h"

namespace pst {

class ReadAheadWorker {
 public:
  static constexpr std::size_t kRanges = 4;

  explicit ReadAheadWorker(RandomAccessFile& file) : _file(file) {}
  ~ReadAheadWorker();
  ReadAheadWorker(const ReadAheadWorker&) = delete;
  ReadAheadWorker& operator=(const ReadAheadWorker&) = delete;

  // Asks for the `n` bytes at `offset` to be read, in the place of the range asked for longest
  // ago that is not being read; dropped when all are being read, or when a range held starts
  // there already. Does nothing when no thread can be made. The bytes are read into `buffer`
  // (ReadInto): a reader that hands back the memory of a range it is done with has each next
  // range read without allocating and clearing a new buffer.
  void Request(std::uint64_t offset, std::size_t n, Bytes buffer = Bytes());

  // A range held (asked for, under way or read) that starts at or before `offset` and reaches
  // past `offset + n` as asked for, once read (waiting for a read under way): its offset and
  // bytes, and the worker no longer holds it. std::nullopt when no range covers the bytes, or
  // its read failed.
  struct Range {
    std::uint64_t at = 0;
    Bytes bytes;
  };
  std::optional<Range> Take(std::uint64_t offset, std::size_t n);

  // Drops every range held that shares a byte with [offset, offset + n): those bytes change.
  void Drop(std::uint64_t offset, std::uint64_t n);

 private:
  enum class State { kNone, kAsked, kReading, kRead };
  struct Slot {
    State state = State::kNone;
    std::uint64_t at = 0;
    std::size_t size = 0;
    std::uint64_t asked = 0;  // when it was asked for: the oldest is read first, replaced first
    bool dropped = false;     // a write touched it while it was read
    Bytes buffer;             // asked for: the memory to read it into
    std::optional<Result<Bytes>> result;
  };

  // What the worker thread shares: in a fork() child it is never destroyed (its condition
  // variables may have waiters that exist only in the parent, and destroying one waits for them).
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;  // the worker: a request or the end
    std::condition_variable done;  // a taker: a read finished
    std::array<Slot, kRanges> slots;
    std::uint64_t tick = 0;
    bool stop = false;
    std::thread thread;
  };

  void Run(Shared& s);
  // Whether this process is the one that made the thread (not a fork() child of it).
  bool Owner() const;

  RandomAccessFile& _file;
  // Made with the thread, at the first Request; null when none was made or making it failed.
  std::unique_ptr<Shared> _shared;
  bool _no_thread = false;  // making the thread failed: never tried again
  pid_t _pid = 0;           // the process that made the thread
};

}  // namespace pst
