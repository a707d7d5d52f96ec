#include "pst/ndb/write_combining_file.h"

#include <algorithm>

namespace pst {

Status WriteCombiningFile::Flush() {
  PST_RETURN_IF_ERROR(_error);
  if (_pending.empty()) return Status::Ok();
  const Status written = _base->Write(_start, _pending);
  if (!written.ok()) {
    // Kept: the bytes of changes before a mark are written again once the changes after it
    // are dropped (DiscardSince).
    _error = written;
    _error_kept = true;
    _error_mark = _pending_mark;
    return written;
  }
  _pending.clear();
  _pending_mark = _accepted;
  return written;
}

void WriteCombiningFile::Discard() {
  _pending.clear();
  _pending_mark = _accepted;
  _error = Status::Ok();
  _error_kept = false;
}

Status WriteCombiningFile::DiscardSince(std::uint64_t mark) {
  // Without a failed write nothing needs dropping: bytes of undone changes land in space that
  // nothing references.
  if (_error.ok()) return Status::Ok();
  if (!_error_kept) {
    if (_error_mark < mark) return _error;  // bytes from before the mark were lost
  } else if (mark > _pending_mark) {
    // The failed bytes from before the mark are written again by the next Flush.
    const std::uint64_t keep = std::min<std::uint64_t>(mark - _pending_mark, _pending.size());
    _pending.resize(static_cast<std::size_t>(keep));
    _accepted = _pending_mark + keep;
  } else {
    _pending.clear();
    _pending_mark = _accepted;
  }
  _error = Status::Ok();
  _error_kept = false;
  return Status::Ok();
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
    _accepted += data.size();
    return Status::Ok();
  }
  PST_RETURN_IF_ERROR(Flush());
  if (data.size() >= _max) {
    const Status written = _base->Write(offset, data);
    if (!written.ok()) {
      _error = written;
      _error_kept = false;
      _error_mark = _accepted;
    }
    _accepted += data.size();
    _pending_mark = _accepted;
    return written;
  }
  if (_pending.capacity() < _max) _pending.reserve(_max);
  _start = offset;
  _pending.assign(data.begin(), data.end());
  _accepted += data.size();
  return Status::Ok();
}

Result<std::uint8_t*> WriteCombiningFile::WriteInPlace(std::uint64_t offset, std::size_t n, const std::uint8_t* head,
                                                       std::size_t head_size) {
  PST_RETURN_IF_ERROR(_error);
  if (_pending.empty() || offset != _start + _pending.size() || _pending.size() + n > _max) {
    PST_RETURN_IF_ERROR(Flush());
    if (n >= _max) return static_cast<std::uint8_t*>(nullptr);
    if (_pending.capacity() < _max) _pending.reserve(_max);
    _start = offset;
  }
  const std::size_t at = _pending.size();
  // Each byte is stored once: the head copied, only the rest zero-filled.
  if (head_size != 0) _pending.insert(_pending.end(), head, head + head_size);
  _pending.resize(at + n);
  _accepted += n;
  return _pending.data() + at;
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
