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

Result<Bytes> WriteCombiningFile::Read(std::uint64_t offset, std::size_t n) { return ReadThrough(offset, n, false); }

Result<Bytes> WriteCombiningFile::ReadNearby(std::uint64_t offset, std::size_t n) {
  return ReadThrough(offset, n, true);
}

Result<Bytes> WriteCombiningFile::ReadThrough(std::uint64_t offset, std::size_t n, bool nearby) {
  if (!_pending.empty()) {
    const std::uint64_t end = _start + _pending.size();
    if (offset >= _start && offset + n <= end) {
      const auto from = _pending.begin() + static_cast<std::ptrdiff_t>(offset - _start);
      return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
    }
    if (offset < end && offset + n > _start) PST_RETURN_IF_ERROR(Flush());
  }
  return nearby ? ReadAhead(offset, n) : _base->Read(offset, n);
}

Result<Bytes> WriteCombiningFile::ReadAhead(std::uint64_t offset, std::size_t n) {
  if (n == 0 || offset < kNoReadAheadBelow || n >= kReadAhead) return _base->Read(offset, n);
  for (Window& w : _windows) {
    if (!w.bytes.empty() && offset >= w.at && offset - w.at + n <= w.bytes.size()) {
      w.used = ++_tick;
      const auto from = w.bytes.begin() + static_cast<std::ptrdiff_t>(offset - w.at);
      return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
    }
  }
  const bool run = std::any_of(_recent_ends.begin(), _recent_ends.end(), [offset](std::uint64_t end) {
    return end != 0 && offset + kReadAhead >= end && offset <= end + kRunGap;
  });
  if (!run) {
    _recent_ends[_next_end++ % kRecentEnds] = offset + n;
    return _base->Read(offset, n);
  }
  // Pending bytes (they lie past the read: one across them was written first) are not in the
  // base file yet: the window stops where they start.
  std::size_t size = kReadAhead;
  if (!_pending.empty() && _start >= offset && _start - offset < size) size = static_cast<std::size_t>(_start - offset);
  if (size <= n) return _base->Read(offset, n);
  PST_ASSIGN_OR_RETURN(Bytes ahead, _base->Read(offset, size));
  _recent_ends[_next_end++ % kRecentEnds] = offset + ahead.size();
  // Fewer bytes than asked: the file ends there; the read gets what there is, as the base's.
  Bytes out(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(std::min(n, ahead.size())));
  Window* oldest = &_windows[0];
  for (Window& w : _windows) {
    if (w.used < oldest->used) oldest = &w;
  }
  oldest->at = offset;
  oldest->bytes = std::move(ahead);
  oldest->used = ++_tick;
  return out;
}

void WriteCombiningFile::Forget(std::uint64_t offset, std::uint64_t n) {
  for (Window& w : _windows) {
    if (!w.bytes.empty() && offset < w.at + w.bytes.size() && w.at < offset + n) {
      w.bytes = Bytes();
      w.used = 0;
    }
  }
}

Result<std::uint64_t> WriteCombiningFile::Size() {
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, _base->Size());
  return _pending.empty() ? size : std::max<std::uint64_t>(size, _start + _pending.size());
}

Status WriteCombiningFile::Write(std::uint64_t offset, const Bytes& data) {
  PST_RETURN_IF_ERROR(_error);
  Forget(offset, data.size());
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
  Forget(offset, n);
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
  Forget(size, UINT64_MAX - size);
  return _base->Truncate(size);
}

}  // namespace pst
