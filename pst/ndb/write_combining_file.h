// A file that joins writes to adjacent places into one: a write that starts where the pending
// one ends is appended to it in memory; any other write, a Sync, a Truncate, a Flush or a read
// of the pending bytes' range first writes the pending bytes. Reads see every write (pending
// bytes are read from memory). The node writer uses it so the blocks and pages one change or
// one commit writes one after the other reach the file in a few large writes.
//
// A pending write that fails is reported by the call that wrote it (Flush, a Write, Sync,
// Truncate or a Read), and every later Write, Sync and Truncate fails the same way until
// Discard: a change whose bytes did not reach the file can never be made durable.
#pragma once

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
  Result<std::uint64_t> Size() override;
  Status Write(std::uint64_t offset, const Bytes& data) override;
  Status Sync() override;
  Status Truncate(std::uint64_t size) override;

  // Writes the pending bytes.
  Status Flush();
  // Drops the pending bytes and forgets a failed write: the writer dropped every change that
  // wrote them.
  void Discard() {
    _pending.clear();
    _error = Status::Ok();
  }

 private:
  std::shared_ptr<RandomAccessFile> _base;
  std::size_t _max;
  std::uint64_t _start = 0;  // where the pending bytes go
  Bytes _pending;
  Status _error = Status::Ok();
};

}  // namespace pst
