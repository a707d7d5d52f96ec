#include "pst/ndb/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pst/ndb/hex.h"

namespace pst {
namespace {

// A write the disk has no room for (full, over quota, past the file-size limit) is kNoSpace, so
// callers can tell it from a failing device.
Code WriteErrorCode(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG ? Code::kNoSpace : Code::kIoError; }

// Bytes written after which the file asks the kernel to start writing them to the disk (see
// PosixFile::StartWriteBack).
constexpr std::uint64_t kWriteBackEvery = 1u << 20;

// Owns one POSIX file descriptor; the descriptor's open-file-description lock goes with it.
class PosixFile : public RandomAccessFile {
 public:
  PosixFile(int fd, std::filesystem::path path) : _fd(fd), _path(std::move(path)) {}
  ~PosixFile() override { ::close(_fd); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    Bytes out;
    PST_RETURN_IF_ERROR(ReadInto(offset, n, out));
    return out;
  }

  Status ReadInto(std::uint64_t offset, std::size_t n, Bytes& out) override {
    // Only bytes the buffer did not hold yet are cleared before the read fills them.
    if (out.size() < n) out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(_fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Status(Code::kIoError, "read of " + std::to_string(n) + " bytes at offset " + Hex(offset) +
                                          " of " + _path.string() + " failed: " + std::strerror(errno));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return Status::Ok();
  }

  bool ReadsFromAnyThread() const override { return true; }  // pread of one descriptor

  Status Write(std::uint64_t offset, const Bytes& data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t put =
          ::pwrite(_fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return Status(WriteErrorCode(errno), "write of " + std::to_string(data.size()) + " bytes at offset " +
                                          Hex(offset) + " of " + _path.string() + " failed: " + std::strerror(errno));
      }
      done += static_cast<std::size_t>(put);
    }
    StartWriteBack(offset, data.size());
    return Status::Ok();
  }

  Status Sync() override {
    if (::fdatasync(_fd) != 0) {
      return Status(WriteErrorCode(errno), "cannot sync " + _path.string() + ": " + std::strerror(errno));
    }
    return Status::Ok();
  }

  Status Truncate(std::uint64_t size) override {
    if (::ftruncate(_fd, static_cast<off_t>(size)) != 0) {
      return Status(WriteErrorCode(errno), "cannot resize " + _path.string() + ": " + std::strerror(errno));
    }
    return Status::Ok();
  }

  Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(_fd, &st) != 0) {
      return Status(Code::kIoError, "cannot get the size of " + _path.string() + ": " + std::strerror(errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  // Once kWriteBackEvery bytes were written since the last start, asks the kernel to begin
  // writing the range they span to the disk, without waiting for it. The barrier stays Sync:
  // this only lets the disk work while the writer goes on, so that a commit's sync finds little
  // left to write (a large copy otherwise waits for all of its bytes in one sync). A start the
  // kernel refuses is left to the sync: it is advice, not a write. A commit writes its header
  // from another thread while the next changes are written, so the count has a lock of its own.
  void StartWriteBack(std::uint64_t offset, std::size_t n) {
    std::lock_guard lock(_unsentMutex);
    _unsentFrom = std::min(_unsentFrom, offset);
    _unsentTo = std::max(_unsentTo, offset + n);
    _unsentBytes += n;
    if (_unsentBytes < kWriteBackEvery) return;
    ::sync_file_range(_fd, static_cast<off_t>(_unsentFrom), static_cast<off_t>(_unsentTo - _unsentFrom),
                      SYNC_FILE_RANGE_WRITE);
    _unsentFrom = ~std::uint64_t{0};
    _unsentTo = 0;
    _unsentBytes = 0;
  }

  int _fd;
  std::filesystem::path _path;
  // The range written since the last write-back start, and its bytes.
  std::mutex _unsentMutex;
  std::uint64_t _unsentFrom = ~std::uint64_t{0};
  std::uint64_t _unsentTo = 0;
  std::uint64_t _unsentBytes = 0;
};

Status LockWholeFile(int fd, short type, const std::filesystem::path& path) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return Status(Code::kLocked, path.string() + " is locked: another process is using the file");
    }
    return Status(Code::kIoError, "cannot lock " + path.string() + ": " + std::strerror(err));
  }
  return Status::Ok();
}

}  // namespace

Status RandomAccessFile::Write(std::uint64_t /*offset*/, const Bytes& /*data*/) {
  return Status(Code::kReadOnly, "the file is open for reading only");
}
Status RandomAccessFile::Sync() { return Status(Code::kReadOnly, "the file is open for reading only"); }
Status RandomAccessFile::Truncate(std::uint64_t /*size*/) {
  return Status(Code::kReadOnly, "the file is open for reading only");
}

Result<std::unique_ptr<RandomAccessFile>> OpenPosixFileForWriting(const std::filesystem::path& path,
                                                                  bool create) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    const Code code = err == ENOENT ? Code::kNotFound : err == EEXIST ? Code::kInvalidArgument : Code::kIoError;
    return Status(code, "cannot open " + path.string() + " for writing: " + std::strerror(err));
  }
  auto file = std::make_unique<PosixFile>(fd, path);
  PST_RETURN_IF_ERROR(LockWholeFile(fd, F_WRLCK, path));
  return std::unique_ptr<RandomAccessFile>(std::move(file));
}

Result<std::unique_ptr<RandomAccessFile>> OpenPosixFileForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const Code code = err == ENOENT ? Code::kNotFound : Code::kIoError;
    return Status(code, "cannot open " + path.string() + ": " + std::strerror(err));
  }
  auto file = std::make_unique<PosixFile>(fd, path);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return Status(Code::kLocked, path.string() + " is locked: another process is using the file");
    }
    return Status(Code::kIoError, "cannot lock " + path.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<RandomAccessFile>(std::move(file));
}

Result<Bytes> MemoryFile::Read(std::uint64_t offset, std::size_t n) {
  if (offset >= _data.size()) return Bytes{};
  const std::size_t start = static_cast<std::size_t>(offset);
  const std::size_t count = std::min(n, _data.size() - start);
  return Bytes(_data.begin() + static_cast<std::ptrdiff_t>(start),
               _data.begin() + static_cast<std::ptrdiff_t>(start + count));
}

Status MemoryFile::Write(std::uint64_t offset, const Bytes& data) {
  if (offset > (std::uint64_t{1} << 40)) return Status(Code::kNoSpace, "write far past any real file size");
  const std::size_t start = static_cast<std::size_t>(offset);
  if (_data.size() < start + data.size()) _data.resize(start + data.size());
  std::copy(data.begin(), data.end(), _data.begin() + static_cast<std::ptrdiff_t>(start));
  return Status::Ok();
}

Status MemoryFile::Truncate(std::uint64_t size) {
  if (size > (std::uint64_t{1} << 40)) return Status(Code::kNoSpace, "size far past any real file size");
  _data.resize(static_cast<std::size_t>(size));
  return Status::Ok();
}

Result<Bytes> FaultInjectingFile::Read(std::uint64_t offset, std::size_t n) {
  ++_reads;
  if (_fail_at != 0 && (_reads == _fail_at || (_sticky && _reads > _fail_at))) {
    return Status(Code::kIoError, "injected read failure (read " + std::to_string(_reads) + ", " +
                                      std::to_string(n) + " bytes at offset " + Hex(offset) + ")");
  }
  return _base->Read(offset, n);
}

}  // namespace pst
