// The I/O interface of the node database: everything the PST library reads goes through a
// RandomAccessFile, so tests can hand in a file that fails on demand and the fuzzer a file in
// memory. Writing (Write, Sync, Truncate) is used by the writer; files opened for reading
// refuse it with kReadOnly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;

  // Up to `n` bytes from `offset`. Fewer bytes come back only at the end of the file; a read
  // the system refuses gives kIoError.
  virtual Result<Bytes> Read(std::uint64_t offset, std::size_t n) = 0;

  // Read, by a reader whose next reads are likely to lie just after this one (the blocks of a
  // file written in order): a file may read ahead and serve those from memory. The same bytes
  // and errors as Read.
  virtual Result<Bytes> ReadNearby(std::uint64_t offset, std::size_t n) { return Read(offset, n); }

  // ReadNearby's bytes as a view: into memory the file holds them in (valid until the next
  // call of any method of this file), or into `scratch`, which receives them otherwise. The
  // same bytes and errors as ReadNearby, without copying bytes the file holds already.
  virtual Result<std::span<const std::uint8_t>> ReadNearbyView(std::uint64_t offset, std::size_t n, Bytes& scratch) {
    PST_ASSIGN_OR_RETURN(scratch, ReadNearby(offset, n));
    return std::span<const std::uint8_t>(scratch);
  }

  // Read into `out`: its bytes are replaced by those Read gives, in its own memory when it
  // holds enough (a caller reading many ranges of one size allocates and clears it once).
  virtual Status ReadInto(std::uint64_t offset, std::size_t n, Bytes& out) {
    PST_ASSIGN_OR_RETURN(out, Read(offset, n));
    return Status::Ok();
  }

  // Whether Read, and Write of a range nothing else uses meanwhile, may be called from another
  // thread while this file is used, its writes included (a file read and written with pread
  // and pwrite): a file that reads ahead or writes behind on a thread of its own asks.
  virtual bool ReadsFromAnyThread() const { return false; }

  // Size of the file in bytes.
  virtual Result<std::uint64_t> Size() = 0;

  // Writes all of `data` at `offset`, growing the file when it reaches past the end.
  virtual Status Write(std::uint64_t offset, const Bytes& data);

  // A barrier: every write before it is durable before any write after it (fdatasync).
  virtual Status Sync();

  // Cuts or extends the file to `size` bytes.
  virtual Status Truncate(std::uint64_t size);
};

// Opens `path` for reading and writing and takes an exclusive, non-blocking lock on the whole
// file (F_OFD_SETLK with F_WRLCK). With `create`, the file is created and must not exist
// (kInvalidArgument when it does). kLocked when another process holds a lock on it.
Result<std::unique_ptr<RandomAccessFile>> OpenPosixFileForWriting(const std::filesystem::path& path,
                                                                  bool create);

// Opens `path` for reading and takes a shared, non-blocking lock on the whole file (an
// open-file-description lock, F_OFD_SETLK with F_RDLCK). kLocked when another process holds a
// conflicting lock, kNotFound when the file does not exist, kIoError otherwise. The lock is
// released when the returned object is destroyed.
Result<std::unique_ptr<RandomAccessFile>> OpenPosixFileForReading(const std::filesystem::path& path);

// A file held in memory (the fuzzer's input, files built by tests).
class MemoryFile : public RandomAccessFile {
 public:
  explicit MemoryFile(Bytes data) : _data(std::move(data)) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override;
  Result<std::uint64_t> Size() override { return static_cast<std::uint64_t>(_data.size()); }
  Status Write(std::uint64_t offset, const Bytes& data) override;
  Status Sync() override { return Status::Ok(); }
  Status Truncate(std::uint64_t size) override;

  const Bytes& data() const { return _data; }

 private:
  Bytes _data;
};

// Wraps another file and fails its reads on demand, for the failures a real file cannot
// produce when a test wants them. Read number `fail_at` (counting from 1) and, when `sticky`,
// every later read give kIoError; 0 never fails.
class FaultInjectingFile : public RandomAccessFile {
 public:
  FaultInjectingFile(std::unique_ptr<RandomAccessFile> base, std::uint64_t fail_at, bool sticky = true)
      : _base(std::move(base)), _fail_at(fail_at), _sticky(sticky) {}

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override;
  Result<std::uint64_t> Size() override { return _base->Size(); }

  // Number of reads asked for so far (failed ones included).
  std::uint64_t reads() const { return _reads; }

 private:
  std::unique_ptr<RandomAccessFile> _base;
  std::uint64_t _fail_at;
  bool _sticky;
  std::uint64_t _reads = 0;
};

}  // namespace pst
