#include "pst/ndb/write_combining_file.h"

#include <algorithm>

namespace pst {

Status WriteCombiningFile::Flush() {
  PST_RETURN_IF_ERROR(_error);
  if (_pending.empty()) return Status::Ok();
  const Status written = _base->Write(_start, _pending);
  _pending.clear();
  if (!written.ok()) _error = written;
  return written;
}

Result<Bytes> WriteCombiningFile::Read(std::uint64_t offset, std::size_t n) {
  if (!_pending.empty()) {
    const std::uint64_t end = _start + _pending.size();
    if (offset >= _start && offset + n <= end) {
      const auto from = _pending.begin() + static_cast<std::ptrdiff_t>(offset - _start);
      return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
    }
    if (offset < end && offset + n > _start) PST_RETURN_IF_ERROR(Flush());
  }
  return _base->Read(offset, n);
}

Result<std::uint64_t> WriteCombiningFile::Size() {
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, _base->Size());
  return _pending.empty() ? size : std::max<std::uint64_t>(size, _start + _pending.size());
}

Status WriteCombiningFile::Write(std::uint64_t offset, const Bytes& data) {
  PST_RETURN_IF_ERROR(_error);
  if (!_pending.empty() && offset == _start + _pending.size() && _pending.size() + data.size() <= _max) {
    _pending.insert(_pending.end(), data.begin(), data.end());
    return Status::Ok();
  }
  PST_RETURN_IF_ERROR(Flush());
  if (data.size() >= _max) {
    const Status written = _base->Write(offset, data);
    if (!written.ok()) _error = written;
    return written;
  }
  if (_pending.capacity() < _max) _pending.reserve(_max);
  _start = offset;
  _pending.assign(data.begin(), data.end());
  return Status::Ok();
}

Status WriteCombiningFile::Sync() {
  PST_RETURN_IF_ERROR(Flush());
  return _base->Sync();
}

Status WriteCombiningFile::Truncate(std::uint64_t size) {
  PST_RETURN_IF_ERROR(Flush());
  return _base->Truncate(size);
}

}  // namespace pst
