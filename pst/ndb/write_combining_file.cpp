#include "pst/ndb/write_combining_file.h"

#include <algorithm>
#include <utility>

namespace pst {

std::size_t WriteCombiningFile::Run::BytesBefore(std::uint64_t mark) const {
  std::size_t keep = 0;
  for (std::size_t k = 0; k < segments.size() && segments[k].accepted < mark; ++k) {
    const std::size_t until = k + 1 < segments.size() ? segments[k + 1].offset : bytes.size();
    const std::uint64_t before = mark - segments[k].accepted;
    keep = segments[k].offset + static_cast<std::size_t>(std::min<std::uint64_t>(before, until - segments[k].offset));
  }
  return keep;
}

Status WriteCombiningFile::WriteRun(std::size_t i) {
  PST_RETURN_IF_ERROR(_error);
  Run& run = _runs[i];
  if (run.empty()) return Status::Ok();
  const Status written = _base->Write(run.start, run.bytes);
  if (!written.ok()) {
    // Kept: the bytes of changes before a mark are written again once the changes after it
    // are dropped (DiscardSince).
    _error = written;
    _error_kept = true;
    return written;
  }
  run.Clear();
  if (_last_run == i) _last_run = SIZE_MAX;
  return written;
}

Status WriteCombiningFile::Land() {
  if (!InFlight()) return Status::Ok();
  WriteBehind::Outcome outcome = _behind->Wait();
  if (outcome.status.ok()) {
    _spare = std::move(outcome.bytes);
    _spare.clear();
    _flight.Clear();
    return Status::Ok();
  }
  // The bytes come back as a run of their own, kept as those of a failed write written here.
  _flight.bytes = std::move(outcome.bytes);
  _runs.push_back(std::move(_flight));
  _flight = Run{};
  if (_error.ok()) {
    _error = outcome.status;
    _error_kept = true;
  }
  return outcome.status;
}

Status WriteCombiningFile::LandIfDone() {
  if (InFlight() && _behind->Done()) return Land();
  return Status::Ok();
}

Status WriteCombiningFile::Evict(std::size_t i) {
  if (!_behind || _runs[i].bytes.size() < kBehindAtLeast) return WriteRun(i);
  PST_RETURN_IF_ERROR(Land());
  PST_RETURN_IF_ERROR(_error);
  Run& run = _runs[i];
  _flight.start = run.start;
  _flight.segments = std::move(run.segments);
  _flight_size = run.bytes.size();
  _behind->Start(run.start, std::move(run.bytes));
  run.bytes = std::move(_spare);
  _spare = Bytes();
  run.Clear();
  if (_last_run == i) _last_run = SIZE_MAX;
  return Status::Ok();
}

Status WriteCombiningFile::Flush() {
  PST_RETURN_IF_ERROR(_error);
  PST_RETURN_IF_ERROR(Land());
  // The largest run is written on the thread while the others are written here.
  std::size_t largest = SIZE_MAX;
  for (std::size_t i = 0; i < _runs.size(); ++i) {
    if (largest == SIZE_MAX || _runs[i].bytes.size() > _runs[largest].bytes.size()) largest = i;
  }
  if (largest != SIZE_MAX && !_runs[largest].empty()) PST_RETURN_IF_ERROR(Evict(largest));
  for (std::size_t i = 0; i < _runs.size(); ++i) PST_RETURN_IF_ERROR(WriteRun(i));
  return Land();
}

void WriteCombiningFile::Discard() {
  if (InFlight()) static_cast<void>(_behind->Wait());
  _flight.Clear();
  _runs.resize(kRuns);
  for (Run& run : _runs) run.Clear();
  _last_run = SIZE_MAX;
  _error = Status::Ok();
  _error_kept = false;
}

Status WriteCombiningFile::DiscardSince(std::uint64_t mark) {
  static_cast<void>(Land());  // a failure of the write under way is one to drop too
  // Without a failed write nothing needs dropping: bytes of undone changes land in space that
  // nothing references.
  if (_error.ok()) return Status::Ok();
  if (!_error_kept) {
    if (_error_mark < mark) return _error;  // bytes from before the mark were lost
  } else {
    // The failed bytes from before the mark are written again by the next Flush.
    for (Run& run : _runs) {
      const std::size_t keep = run.BytesBefore(mark);
      run.bytes.resize(keep);
      while (!run.segments.empty() && run.segments.back().offset >= keep) run.segments.pop_back();
      if (keep == 0) run.Clear();
    }
    // Runs past the usual number held only kept bytes: those left empty go.
    for (std::size_t i = _runs.size(); i > kRuns; --i) {
      if (_runs[i - 1].empty()) _runs.erase(_runs.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  _last_run = SIZE_MAX;
  _error = Status::Ok();
  _error_kept = false;
  return Status::Ok();
}

std::uint64_t WriteCombiningFile::PendingLimit(std::uint64_t from) const {
  std::uint64_t limit = UINT64_MAX;
  const auto consider = [&](const Run& run) {
    if (!run.empty() && run.end() > from) limit = std::min(limit, std::max(run.start, from));
  };
  for (const Run& run : _runs) consider(run);
  if (InFlight() && _flight.start + _flight_size > from) limit = std::min(limit, std::max(_flight.start, from));
  return limit;
}

namespace {

// The bytes of a view as a buffer of their own: `scratch` itself when the view is all of it.
Bytes Own(std::span<const std::uint8_t> view, Bytes& scratch) {
  if (view.data() == scratch.data() && view.size() == scratch.size()) return std::move(scratch);
  return Bytes(view.begin(), view.end());
}

}  // namespace

Result<Bytes> WriteCombiningFile::Read(std::uint64_t offset, std::size_t n) {
  Bytes scratch;
  PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> view, ReadThrough(offset, n, false, scratch));
  return Own(view, scratch);
}

Result<Bytes> WriteCombiningFile::ReadNearby(std::uint64_t offset, std::size_t n) {
  Bytes scratch;
  PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> view, ReadThrough(offset, n, true, scratch));
  return Own(view, scratch);
}

Result<std::span<const std::uint8_t>> WriteCombiningFile::ReadNearbyView(std::uint64_t offset, std::size_t n,
                                                                         Bytes& scratch) {
  return ReadThrough(offset, n, true, scratch);
}

Result<std::span<const std::uint8_t>> WriteCombiningFile::ReadThrough(std::uint64_t offset, std::size_t n, bool nearby,
                                                                      Bytes& scratch) {
  if (FlightOverlaps(offset, n)) PST_RETURN_IF_ERROR(Land());
  for (std::size_t i = 0; i < _runs.size(); ++i) {
    const Run& run = _runs[i];
    if (run.empty()) continue;
    if (offset >= run.start && offset + n <= run.end()) {
      return std::span<const std::uint8_t>(run.bytes).subspan(static_cast<std::size_t>(offset - run.start), n);
    }
    if (run.Overlaps(offset, n)) PST_RETURN_IF_ERROR(WriteRun(i));
  }
  if (nearby) return ReadAhead(offset, n, scratch);
  PST_ASSIGN_OR_RETURN(scratch, _base->Read(offset, n));
  return std::span<const std::uint8_t>(scratch);
}

Result<std::span<const std::uint8_t>> WriteCombiningFile::ReadAhead(std::uint64_t offset, std::size_t n,
                                                                    Bytes& scratch) {
  const auto alone = [&](std::uint64_t at, std::size_t size) -> Result<std::span<const std::uint8_t>> {
    PST_ASSIGN_OR_RETURN(scratch, _base->Read(at, size));
    return std::span<const std::uint8_t>(scratch);
  };
  if (n == 0 || offset < kNoReadAheadBelow || n > kLargestHeld) return alone(offset, n);
  const auto serve = [offset, n](const Window& w) {
    return std::span<const std::uint8_t>(w.bytes).subspan(static_cast<std::size_t>(offset - w.at), n);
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
    if (acrossWhole) return alone(offset, n);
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
    return alone(offset, n);
  }
  // The window starts at the read's page, so that a read a little before this one (blocks of
  // one node are not always stored in order) is served too, unless pending bytes lie there.
  // Pending bytes (they lie past the read: one across them was written first) are not in the
  // base file yet: the window stops where they start.
  std::uint64_t at = offset - offset % kWindowAlign;
  const bool pendingBefore = PendingLimit(at) < offset;
  if (at < kNoReadAheadBelow || pendingBefore) at = offset;
  if (const std::uint64_t limit = PendingLimit(at); limit - at < size) size = static_cast<std::size_t>(limit - at);
  if (size <= offset - at + n) {
    Remember(offset + n, 0);
    return alone(offset, n);
  }
  // Read into the buffer of a window replaced before, so that its memory is neither allocated
  // nor cleared again; not into one much larger than this window, which would keep memory the
  // window does not use (small windows would each hold a whole window's worth).
  Bytes ahead;
  if (_spare_window.capacity() <= 2 * size) {
    ahead = std::move(_spare_window);
    _spare_window = Bytes();
  }
  // A window that cannot be read may reach bytes the read does not need: the read alone then
  // gets the answer the base gives it.
  if (!_base->ReadInto(at, size, ahead).ok()) return alone(offset, n);
  Remember(at + ahead.size(), size);
  if (ahead.size() < offset - at + n) {
    // The file ends there: the read gets what there is, as the base's.
    if (ahead.size() <= offset - at) {
      scratch.clear();
    } else {
      scratch.assign(ahead.begin() + static_cast<std::ptrdiff_t>(offset - at), ahead.end());
    }
    return std::span<const std::uint8_t>(scratch);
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
  Bytes replaced = std::exchange(oldest->bytes, std::move(bytes));
  oldest->used = ++_tick;
  // The range after a whole window, up to pending bytes (not in the base file yet); nothing
  // after a window the file's end or pending bytes cut short. It is read into the replaced
  // window's memory: a reader going on through the file then reads every next window into a
  // buffer it holds already, instead of allocating and clearing a new one for each.
  if (_ahead && oldest->bytes.size() == kReadAhead) {
    const std::uint64_t next = at + kReadAhead;
    std::size_t size = kReadAhead;
    if (const std::uint64_t limit = PendingLimit(next); limit - next < size) size = static_cast<std::size_t>(limit - next);
    if (size >= kFirstWindow) {
      Bytes buffer;
      if (replaced.capacity() <= 2 * size) buffer = std::exchange(replaced, Bytes());
      _ahead->Request(next, size, std::move(buffer));
    }
  }
  if (replaced.size() > _spare_window.size()) _spare_window = std::move(replaced);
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
  PST_ASSIGN_OR_RETURN(std::uint64_t size, _base->Size());
  for (const Run& run : _runs) {
    if (!run.empty()) size = std::max(size, run.end());
  }
  if (InFlight()) size = std::max(size, _flight.start + _flight_size);
  return size;
}

Result<std::uint8_t*> WriteCombiningFile::Place(std::uint64_t offset, std::size_t n, const std::uint8_t* head,
                                                std::size_t head_size) {
  // Bytes under way over the range reach the file first, and so do pending ones of other runs:
  // the newer bytes win.
  if (FlightOverlaps(offset, n)) PST_RETURN_IF_ERROR(Land());
  std::size_t target = SIZE_MAX;
  std::size_t full = SIZE_MAX;  // a run that ends here but has no room left
  for (std::size_t i = 0; i < _runs.size(); ++i) {
    const Run& run = _runs[i];
    if (run.empty() || run.end() != offset) continue;
    (run.bytes.size() + n <= _max ? target : full) = i;
  }
  for (std::size_t i = 0; i < _runs.size(); ++i) {
    if (i != target && _runs[i].Overlaps(offset, n)) PST_RETURN_IF_ERROR(WriteRun(i));
  }
  if (target == SIZE_MAX) {
    // A run of its own: in a free place, else in place of the run that cannot grow further,
    // else of the one appended to longest ago.
    target = full;
    for (std::size_t i = 0; i < _runs.size() && target == SIZE_MAX; ++i) {
      if (_runs[i].empty()) target = i;
    }
    if (target == SIZE_MAX) {
      target = 0;
      for (std::size_t i = 1; i < _runs.size(); ++i) {
        if (_runs[i].used < _runs[target].used) target = i;
      }
    }
    if (!_runs[target].empty()) PST_RETURN_IF_ERROR(Evict(target));
    Run& fresh = _runs[target];
    if (fresh.bytes.capacity() < _max) fresh.bytes.reserve(_max);
    fresh.start = offset;
  }
  Run& run = _runs[target];
  if (_last_run != target || run.segments.empty()) run.segments.push_back({_accepted, run.bytes.size()});
  _last_run = target;
  run.used = ++_run_tick;
  const std::size_t at = run.bytes.size();
  // Each byte is stored once: the head copied, only the rest zero-filled.
  if (head_size != 0) run.bytes.insert(run.bytes.end(), head, head + head_size);
  run.bytes.resize(at + n);
  _accepted += n;
  return run.bytes.data() + at;
}

Status WriteCombiningFile::Write(std::uint64_t offset, const Bytes& data) {
  PST_RETURN_IF_ERROR(LandIfDone());
  PST_RETURN_IF_ERROR(_error);
  Forget(offset, data.size());
  if (data.size() >= _max) {
    PST_RETURN_IF_ERROR(Flush());
    const Status written = _base->Write(offset, data);
    if (!written.ok()) {
      _error = written;
      _error_kept = false;
      _error_mark = _accepted;
    }
    _accepted += data.size();
    _last_run = SIZE_MAX;
    return written;
  }
  if (data.empty()) return Status::Ok();
  return Place(offset, data.size(), data.data(), data.size()).status();
}

Result<std::uint8_t*> WriteCombiningFile::WriteInPlace(std::uint64_t offset, std::size_t n, const std::uint8_t* head,
                                                       std::size_t head_size) {
  PST_RETURN_IF_ERROR(LandIfDone());
  PST_RETURN_IF_ERROR(_error);
  Forget(offset, n);
  if (n >= _max) {
    PST_RETURN_IF_ERROR(Flush());
    return static_cast<std::uint8_t*>(nullptr);
  }
  return Place(offset, n, head, head_size);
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
