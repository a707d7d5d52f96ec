// A file that joins writes to adjacent places into one: a write that starts where the pending
// one ends is appended to it in memory (up to a bound); any other write, a Sync, a Truncate, a
// Flush or a read across the pending bytes' edge first writes the pending bytes. Reads see
// every write (pending bytes are read from memory). The node writer uses it so the blocks of
// many changes, and the pages of a commit, written one after the other, reach the file in a
// few large writes.
//
// A pending write that fails is reported by the call that wrote it (Flush, a Write, Sync,
// Truncate or a Read), and every later Write, Sync and Truncate fails the same way until the
// bytes of the failed write are dropped: a change whose bytes did not reach the file can never
// be made durable. The bytes of a failed joined write are kept (and written again by the next
// Flush) until dropped by Discard, or by DiscardSince for those accepted after a mark.
//
// ReadNearby reads that go on through the file (each starting at most kRunGap bytes past where
// a recent one ended, as a reader of blocks written in order reads them) read kReadAhead bytes
// ahead into one of a few windows, so the ReadNearby reads after them are served from memory.
// Writes and truncations through this file drop the windows they touch; the first
// kNoReadAheadBelow bytes (the header, which a background commit writes to the base file
// directly) are never held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pst/ndb/file.h"

namespace pst {

class WriteCombiningFile : public RandomAccessFile {
 public:
  explicit WriteCombiningFile(std::shared_ptr<RandomAccessFile> base, std::size_t max_pending = std::size_t{1} << 20)
      : _base(std::move(base)), _max(max_pending) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override;
  Result<Bytes> ReadNearby(std::uint64_t offset, std::size_t n) override;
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
  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr std::uint64_t kRunGap = 16 * 1024;
  static constexpr std::uint64_t kNoReadAheadBelow = 4096;
  static constexpr std::size_t kWindows = 4;
  static constexpr std::size_t kRecentEnds = 8;

  // Bytes of the base file read ahead: `bytes` from `at` (empty: none held).
  struct Window {
    std::uint64_t at = 0;
    Bytes bytes;
    std::uint64_t used = 0;  // when it last served a read, for replacing the least recent
  };
  // The base file's bytes, served from a window or read ahead into one where the read goes on
  // through the file.
  Result<Bytes> ReadAhead(std::uint64_t offset, std::size_t n);
  Result<Bytes> ReadThrough(std::uint64_t offset, std::size_t n, bool nearby);
  // Drops the windows that hold any of the bytes [offset, offset + n).
  void Forget(std::uint64_t offset, std::uint64_t n);

  std::shared_ptr<RandomAccessFile> _base;
  std::size_t _max;
  std::array<Window, kWindows> _windows;
  std::array<std::uint64_t, kRecentEnds> _recent_ends{};  // where recent base reads ended
  std::size_t _next_end = 0;
  std::uint64_t _tick = 0;
  std::uint64_t _start = 0;  // where the pending bytes go
  Bytes _pending;
  std::uint64_t _accepted = 0;      // bytes accepted by all writes so far
  std::uint64_t _pending_mark = 0;  // _accepted when the pending bytes began
  Status _error = Status::Ok();
  bool _error_kept = false;        // the failed write's bytes are the pending ones
  std::uint64_t _error_mark = 0;   // _accepted when the failed write's bytes began
};

}  // namespace pst
