#include "pst/ndb/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pst/ndb/hex.h"

namespace pst {
namespace {

// Owns one POSIX file descriptor; the descriptor's open-file-description lock goes with it.
class PosixFile : public RandomAccessFile {
 public:
  PosixFile(int fd, std::filesystem::path path) : _fd(fd), _path(std::move(path)) {}
  ~PosixFile() override { ::close(_fd); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override {
    Bytes out(n);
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
    return out;
  }

  Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(_fd, &st) != 0) {
      return Status(Code::kIoError, "cannot get the size of " + _path.string() + ": " + std::strerror(errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int _fd;
  std::filesystem::path _path;
};

}  // namespace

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

Result<Bytes> FaultInjectingFile::Read(std::uint64_t offset, std::size_t n) {
  ++_reads;
  if (_fail_at != 0 && (_reads == _fail_at || (_sticky && _reads > _fail_at))) {
    return Status(Code::kIoError, "injected read failure (read " + std::to_string(_reads) + ", " +
                                      std::to_string(n) + " bytes at offset " + Hex(offset) + ")");
  }
  return _base->Read(offset, n);
}

}  // namespace pst
