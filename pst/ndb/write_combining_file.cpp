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
  if (n == 0 || offset < kNoReadAheadBelow || n > kLargestHeld) return _base->Read(offset, n);
  const auto serve = [offset, n](const Window& w) {
    const auto from = w.bytes.begin() + static_cast<std::ptrdiff_t>(offset - w.at);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
  };
  bool acrossWhole = false;  // the read starts in a whole window and ends past it
  for (Window& w : _windows) {
    if (w.bytes.empty() || offset < w.at || offset - w.at >= w.bytes.size()) continue;
    if (offset - w.at + n <= w.bytes.size()) {
      w.used = ++_tick;
      return serve(w);
    }
    acrossWhole = acrossWhole || w.bytes.size() == kReadAhead;
  }
  if (_ahead) {
    std::optional<ReadAheadWorker::Range> range = _ahead->Take(offset, n);
    if (range && offset - range->at + n <= range->bytes.size()) {
      Remember(range->at + range->bytes.size(), range->bytes.size());
      return serve(Hold(range->at, std::move(range->bytes)));
    }
    // Across the end of a whole window, whose next bytes are on their way: read alone, so that
    // the worker's range stays the next window.
    if (acrossWhole) return _base->Read(offset, n);
  }
  // A read that goes on from a recent one gets a window twice as large as the one that read
  // before it (the first kFirstWindow bytes, at most kReadAhead); any other is read alone.
  std::size_t size = 0;
  for (const RecentRead& r : _recent) {
    if (r.end != 0 && offset + kRunBack >= r.end && offset <= r.end + kRunGap) {
      size = std::max(size, r.window == 0 ? kFirstWindow : std::min(2 * r.window, kReadAhead));
    }
  }
  if (size == 0) {
    Remember(offset + n, 0);
    return _base->Read(offset, n);
  }
  // The window starts at the read's page, so that a read a little before this one (blocks of
  // one node are not always stored in order) is served too, unless pending bytes lie there.
  // Pending bytes (they lie past the read: one across them was written first) are not in the
  // base file yet: the window stops where they start.
  std::uint64_t at = offset - offset % kWindowAlign;
  const bool pendingBefore = !_pending.empty() && _start < offset && _start + _pending.size() > at;
  if (at < kNoReadAheadBelow || pendingBefore) at = offset;
  if (!_pending.empty() && _start >= at && _start - at < size) size = static_cast<std::size_t>(_start - at);
  if (size <= offset - at + n) {
    Remember(offset + n, 0);
    return _base->Read(offset, n);
  }
  auto read = _base->Read(at, size);
  // A window that cannot be read may reach bytes the read does not need: the read alone then
  // gets the answer the base gives it.
  if (!read.ok()) return _base->Read(offset, n);
  Bytes ahead = std::move(read).value();
  Remember(at + ahead.size(), size);
  if (ahead.size() < offset - at + n) {
    // The file ends there: the read gets what there is, as the base's.
    if (ahead.size() <= offset - at) return Bytes{};
    return Bytes(ahead.begin() + static_cast<std::ptrdiff_t>(offset - at), ahead.end());
  }
  return serve(Hold(at, std::move(ahead)));
}

void WriteCombiningFile::Remember(std::uint64_t end, std::size_t window) {
  _recent[_next_recent++ % kRecentReads] = RecentRead{end, window};
}

WriteCombiningFile::Window& WriteCombiningFile::Hold(std::uint64_t at, Bytes bytes) {
  Window* oldest = &_windows[0];
  for (Window& w : _windows) {
    if (w.used < oldest->used) oldest = &w;
  }
  oldest->at = at;
  oldest->bytes = std::move(bytes);
  oldest->used = ++_tick;
  // The range after a whole window, up to pending bytes (not in the base file yet); nothing
  // after a window the file's end or pending bytes cut short.
  if (_ahead && oldest->bytes.size() == kReadAhead) {
    const std::uint64_t next = at + kReadAhead;
    std::size_t size = kReadAhead;
    if (!_pending.empty()) {
      if (next >= _start && next < _start + _pending.size()) size = 0;
      if (_start > next && _start - next < size) size = static_cast<std::size_t>(_start - next);
    }
    if (size >= kFirstWindow) _ahead->Request(next, size);
  }
  return *oldest;
}

void WriteCombiningFile::Forget(std::uint64_t offset, std::uint64_t n) {
  for (Window& w : _windows) {
    if (!w.bytes.empty() && offset < w.at + w.bytes.size() && w.at < offset + n) {
      w.bytes = Bytes();
      w.used = 0;
    }
  }
  if (_ahead) _ahead->Drop(offset, n);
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
