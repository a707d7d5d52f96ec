// A file that joins writes to adjacent places into one: a write that starts where one of the
// pending runs of bytes ends is appended to it in memory (up to a bound); a write anywhere else
// starts a run of its own, and the run appended to longest ago is written first when all kRuns
// are in use. Writes over pending bytes of another run write those first (the newer bytes win);
// a Sync, a Truncate, a Flush or a read across a run's edge writes the pending bytes too. Reads
// see every write (pending bytes are read from memory). The node writer uses it so the blocks
// of many changes, and the pages of a commit, reach the file in a few large writes, also while
// they go to two places at once (a message's blocks appended at the file's end, its small
// blocks in the free space left at the end of the section before).
//
// Over a base file that can be used from another thread (ReadsFromAnyThread), a run of
// kBehindAtLeast bytes or more that makes room for another is written by a thread of its own
// (WriteBehind) while the writer goes on; one such write is under way at a time, and the
// writer waits for it before it hands over the next one, before it writes, reads or cuts
// any of its bytes, and in Flush, Sync, Truncate, Discard and DiscardSince.
//
// A pending write that fails is reported by the call that wrote it (Flush, a Write, Sync,
// Truncate or a Read), or, for a write under way on the thread, by the next of these calls;
// every later Write, Sync and Truncate fails the same way until the bytes of the failed write
// are dropped: a change whose bytes did not reach the file can never be made durable. The
// bytes of a failed joined write are kept (and written again by the next Flush) until dropped
// by Discard, or by DiscardSince for those accepted after a mark.
//
// ReadNearby reads that go on through the file (each starting a little before or after where a
// recent one ended, as a reader of blocks written in order reads them) read ahead into one of
// the windows: the first window of a run kFirstWindow bytes, each next one twice the one
// before, up to kReadAhead, so that scattered small reads cost little and long runs few reads.
// The ReadNearby reads after them are served from memory. Writes and truncations through this
// file drop the windows they touch; the first kNoReadAheadBelow bytes (the header, which a
// background commit writes to the base file directly) are never held; windows stop where
// pending bytes start.
//
// Over a base file that can be read from another thread (ReadsFromAnyThread), the range after
// each whole window is read on a thread of its own (ReadAheadWorker) while the reader works on
// the window, and becomes the next window when a read reaches it; a write or truncation that
// touches the range drops it too, and a range whose read failed is read again by the reader,
// which then gets the error as without the worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ndb/file.h"
#include "pst/ndb/read_ahead_worker.h"
#include "pst/ndb/write_behind.h"

namespace pst {

class WriteCombiningFile : public RandomAccessFile {
 public:
  explicit WriteCombiningFile(std::shared_ptr<RandomAccessFile> base, std::size_t max_pending = std::size_t{1} << 20)
      : _base(std::move(base)),
        _max(max_pending),
        _ahead(_base->ReadsFromAnyThread() ? std::make_unique<ReadAheadWorker>(*_base) : nullptr),
        _runs(kRuns),
        _behind(_base->ReadsFromAnyThread() ? std::make_unique<WriteBehind>(*_base) : nullptr) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override;
  Result<Bytes> ReadNearby(std::uint64_t offset, std::size_t n) override;
  Result<std::span<const std::uint8_t>> ReadNearbyView(std::uint64_t offset, std::size_t n, Bytes& scratch) override;
  Result<std::uint64_t> Size() override;
  Status Write(std::uint64_t offset, const Bytes& data) override;
  // Room for `n` bytes to be written at `offset`, inside the pending bytes: its first
  // `head_size` bytes copied from `head`, the rest zero-filled; the caller fills it further
  // before it calls this file again. A write as any other (joined, ordered, failing as Write
  // does); null when `n` is too large to be held pending, and the caller writes its bytes with
  // Write. REQUIRES: head_size <= n.
  Result<std::uint8_t*> WriteInPlace(std::uint64_t offset, std::size_t n, const std::uint8_t* head = nullptr,
                                     std::size_t head_size = 0);
  Status Sync() override;
  Status Truncate(std::uint64_t size) override;

  // Writes the pending bytes.
  Status Flush();
  // Drops the pending bytes and forgets a failed write: the writer dropped every change that
  // wrote them.
  void Discard();

  // Marks: Mark() names the point reached by the writes accepted so far. DiscardSince(mark)
  // is called when the changes that wrote after the mark are undone: a failed write is
  // forgotten when all of its bytes were accepted after the mark (its bytes from before the
  // mark stay pending and are written again by the next Flush); when bytes from before the
  // mark were lost, the error stays and is returned. Without a failed write it changes
  // nothing (bytes of undone changes land in space that nothing references).
  std::uint64_t Mark() const { return _accepted; }
  Status DiscardSince(std::uint64_t mark);

 private:
  // Pending runs at most (more only while the bytes of failed writes are kept).
  static constexpr std::size_t kRuns = 3;
  // Runs at least this large are written on the write-behind thread; smaller ones cost less to
  // write than to hand over.
  static constexpr std::size_t kBehindAtLeast = 64 * 1024;
  static constexpr std::size_t kReadAhead = 256 * 1024;
  // Reads of more bytes go to the base file (as large as the block reader's joined reads).
  static constexpr std::size_t kLargestHeld = 64 * 1024;
  static constexpr std::uint64_t kWindowAlign = 4096;  // windows start at a page
  // A read goes on through the file when it starts at most kRunBack bytes before, or kRunGap
  // bytes after, where a recent one ended.
  static constexpr std::uint64_t kRunBack = 4 * 1024;
  static constexpr std::uint64_t kRunGap = 16 * 1024;
  static constexpr std::uint64_t kNoReadAheadBelow = 4096;
  static constexpr std::size_t kWindows = 16;
  static constexpr std::size_t kRecentReads = 8;
  static constexpr std::size_t kFirstWindow = 16 * 1024;

  // Bytes of the base file read ahead: `bytes` from `at` (empty: none held).
  struct Window {
    std::uint64_t at = 0;
    Bytes bytes;
    std::uint64_t used = 0;  // when it last served a read, for replacing the least recent
  };
  // The base file's bytes, served from a window or read ahead into one where the read goes on
  // through the file.
  // Both give a view into the pending bytes or a window, or into `scratch` holding what was
  // read from the base file.
  Result<std::span<const std::uint8_t>> ReadAhead(std::uint64_t offset, std::size_t n, Bytes& scratch);
  Result<std::span<const std::uint8_t>> ReadThrough(std::uint64_t offset, std::size_t n, bool nearby, Bytes& scratch);
  // Puts `bytes` of the base file from `at` into the least recently used window and, when it
  // is a whole one, asks the worker for the range after it (up to the pending bytes).
  Window& Hold(std::uint64_t at, Bytes bytes);
  // Drops the windows that hold any of the bytes [offset, offset + n).
  void Forget(std::uint64_t offset, std::uint64_t n);

  std::shared_ptr<RandomAccessFile> _base;
  std::size_t _max;
  std::unique_ptr<ReadAheadWorker> _ahead;  // null when the base is read by one thread only
  std::array<Window, kWindows> _windows;
  Bytes _spare_window;  // the bytes of a window replaced, for the next window read here
  // Where recent base reads ended, and the size of the window each read (0: none).
  struct RecentRead {
    std::uint64_t end = 0;
    std::size_t window = 0;
  };
  void Remember(std::uint64_t end, std::size_t window);
  std::array<RecentRead, kRecentReads> _recent{};
  std::size_t _next_recent = 0;
  std::uint64_t _tick = 0;

  // Bytes written into one place one after the other, not yet in the base file. Each segment
  // is a stretch of them accepted with no other write in between: it starts at `offset` of the
  // run's bytes, its first byte was byte number `accepted` of all writes (so DiscardSince can
  // keep exactly the bytes accepted before a mark).
  struct Segment {
    std::uint64_t accepted = 0;
    std::size_t offset = 0;
  };
  struct Run {
    std::uint64_t start = 0;
    Bytes bytes;
    std::vector<Segment> segments;
    std::uint64_t used = 0;  // when it was last appended to
    bool empty() const { return bytes.empty(); }
    std::uint64_t end() const { return start + bytes.size(); }
    bool Overlaps(std::uint64_t offset, std::uint64_t n) const {
      return !bytes.empty() && offset < end() && start < offset + n;
    }
    void Clear() {
      bytes.clear();
      segments.clear();
    }
    // How many of its first bytes were accepted before byte number `mark` of all writes.
    std::size_t BytesBefore(std::uint64_t mark) const;
  };
  // Room for `n` bytes at `offset` at the end of a run (the head copied, the rest zero-filled).
  // REQUIRES: no failed write is held, n < _max.
  Result<std::uint8_t*> Place(std::uint64_t offset, std::size_t n, const std::uint8_t* head, std::size_t head_size);
  // Writes run `i` to the base file now; a failure keeps its bytes (see above).
  Status WriteRun(std::size_t i);
  // Writes run `i` to make room for another: on the write-behind thread when it is large.
  Status Evict(std::size_t i);
  // Waits for the write under way on the thread, if any; a failure keeps its bytes as a run.
  Status Land();
  // Takes the result of the write under way when it has ended, without waiting.
  Status LandIfDone();
  bool InFlight() const { return _behind && _behind->Busy(); }
  bool FlightOverlaps(std::uint64_t offset, std::uint64_t n) const {
    return InFlight() && offset < _flight.start + _flight_size && _flight.start < offset + n;
  }
  // The first place at or after `from` that pending bytes (or bytes under way) hold: windows
  // read from the base file stop there. UINT64_MAX when there is none.
  std::uint64_t PendingLimit(std::uint64_t from) const;

  std::vector<Run> _runs;
  std::size_t _last_run = SIZE_MAX;  // the run the last accepted bytes went to
  std::uint64_t _run_tick = 0;
  Run _flight;   // the run being written on the thread (its bytes are there), while InFlight()
  std::size_t _flight_size = 0;
  Bytes _spare;  // a buffer back from the thread, for the next run
  std::uint64_t _accepted = 0;      // bytes accepted by all writes so far
  Status _error = Status::Ok();
  bool _error_kept = false;        // the failed write's bytes are held in the runs
  std::uint64_t _error_mark = 0;   // _accepted when the failed write's bytes began
  // Last, so that it is destroyed first: it waits for a write under way.
  std::unique_ptr<WriteBehind> _behind;  // null when the base is used by one thread only
};

}  // namespace pst
