/*
 * Shares one open file among all its holders in the process and groups the changes made to it into
 * few commits. Open finds a file by device and inode and opens it only when no live holder exists.
 * Apply tells the watchers, runs a change under a savepoint, counts it into the group and calls
 * Commit when a group rule or a durable request asks for it. A commit that fails ends in
 * DropGroup, which rolls the writer back and clears what was counted. Batch and the destructor
 * lock the mutex themselves, while Apply, Flush and Watch need it held.
 */
#include "platform/mapi/pst_provider/pst_file_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/pst_provider/borrowed_database.h"

namespace mapi::pst_provider {

pst::Result<std::shared_ptr<OpenPst>> OpenPst::ForWriting(std::string hostPath, std::unique_ptr<pst::PstWriter> writer) {
  // Uses new because this constructor is private, out of reach of make_shared. The writer moves in
  // first, so that the database the file reads through already has its final owner.
  std::shared_ptr<OpenPst> open(new OpenPst(std::move(hostPath), std::move(writer)));
  auto file = pst::PstFile::Open(std::make_unique<BorrowedDatabase>(open->_writer->database()));
  if (!file.ok()) return file.status();
  open->_file = std::move(file).value();
  return open;
}

// Watchers are told before the flush, while File() still works for them. Afterwards _file is
// destroyed before _writer, as it is declared later.
OpenPst::~OpenPst() {
  std::lock_guard lock(_mutex);
  TellWatchers();
  if (!_writer) return;
  (void)Flush();  // nobody is left to report a failure to: the changes are then lost, the file stays sound
}

// The old file is replaced only once the new one is open, so a failure leaves File() as it was.
pst::Status OpenPst::Refresh() {
  auto file = pst::PstFile::Open(std::make_unique<BorrowedDatabase>(_writer->database()));
  if (!file.ok()) return file.status();
  _file = std::move(file).value();
  return pst::Status::Ok();
}

pst::Status OpenPst::Commit(bool durable) {
  if (_pending == 0) {
    // A group committed in the background may still be on its way to the disk.
    if (!durable) return pst::Status::Ok();
    const pst::Status waited = _writer->WaitForCommit();
    // The group that failed was already taken out of the counters when its commit was started; the
    // rollback and the clearing of named ids are still due.
    if (!waited.ok()) DropGroup();
    return waited;
  }
  _pending = 0;
  _pendingBytes = 0;
  const pst::Status committed = durable ? _writer->Commit() : _writer->CommitInBackground();
  if (committed.ok()) {
    ++_commits;
    return committed;
  }
  DropGroup();
  return committed;
}

// The order matters: watchers read what they need while File() still shows the group, then the
// writer rolls back, and Refresh reads the state that is left.
void OpenPst::DropGroup() {
  _pending = 0;
  _pendingBytes = 0;
  TellWatchers();
  (void)_writer->Rollback();
  _copiedNamedIds.clear();
  (void)Refresh();
}

void OpenPst::Watch(std::weak_ptr<Watcher> watcher) {
  std::erase_if(_watchers, [](const std::weak_ptr<Watcher>& w) { return w.expired(); });
  _watchers.push_back(std::move(watcher));
}

void OpenPst::TellWatchers() {
  if (_watchers.empty()) return;
  // The list is emptied before anyone is called, so a watcher is told once, and one added during
  // these calls waits for the next change.
  const std::vector<std::weak_ptr<Watcher>> told = std::move(_watchers);
  _watchers.clear();
  for (const std::weak_ptr<Watcher>& w : told) {
    if (const std::shared_ptr<Watcher> watcher = w.lock()) watcher->BeforeChange();
  }
}

// Searches by live source and drops entries of closed sources on the way. The reference points
// into a vector, so it holds only until the next call that adds or erases an entry.
OpenPst::NamedIdTable& OpenPst::CopiedNamedIds(const std::shared_ptr<OpenPst>& source) {
  for (auto it = _copiedNamedIds.begin(); it != _copiedNamedIds.end();) {
    const std::shared_ptr<OpenPst> held = it->first.lock();
    if (held == source) return it->second;
    it = held == nullptr ? _copiedNamedIds.erase(it) : std::next(it);
  }
  _copiedNamedIds.emplace_back(source, NamedIdTable{});
  return _copiedNamedIds.back().second;
}

pst::Status OpenPst::Flush() {
  if (!_writer) return pst::Status::Ok();
  return Commit(/*durable=*/true);
}

pst::Status OpenPst::Apply(const std::function<pst::Status()>& change, const ChangeInfo& info) {
  if (!_writer) return pst::Status(pst::Code::kReadOnly, "'" + _hostPath + "' is open for reading only");
  TellWatchers();
  std::optional<pst::SavepointId> mark;
  if (_savepoints) {
    auto taken = _writer->Savepoint();
    if (taken.ok()) {
      mark = taken.value();
    } else if (taken.status().code() == pst::Code::kUnsupported) {
      // The writer is asked once; from now on mark stays empty and each change is committed by
      // itself.
      _savepoints = false;
    } else {
      // The writer refuses changes: a group committed in the background failed, and is lost
      // with the changes made since, as when a group's commit fails.
      DropGroup();
      return taken.status();
    }
  }
  pst::Status status = change();
  if (status.ok() && FAILED(mapi::fault::Check("PstService::Change"))) {
    status = pst::Status(pst::Code::kIoError, "injected failure of a change of '" + _hostPath + "'");
  }
  if (!status.ok()) {
    // A savepoint that cannot be rolled back to counts as none: the earlier changes of the group
    // are given up too.
    if (mark && _writer->RollbackToSavepoint(*mark).ok()) {
      (void)_writer->ReleaseSavepoint(*mark);
    } else {
      // Without a savepoint the whole group goes.
      (void)_writer->Rollback();
      _pending = 0;
      _pendingBytes = 0;
      _copiedNamedIds.clear();
    }
    if (info.storeChanged) (void)Refresh();
    return status;
  }
  if (mark) (void)_writer->ReleaseSavepoint(*mark);
  if (info.storeChanged) PST_RETURN_IF_ERROR(Refresh());
  // The first change of a group starts its clock. With the default limits, changes of 3 MiB each
  // fill a group at the third (9 MiB against 8), and a change made 2 s after the first closes the
  // group whatever its size.
  if (_pending++ == 0) _groupStart = std::chrono::steady_clock::now();
  _pendingBytes += info.bytes;
  const bool full = _pending >= kGroupChanges || _pendingBytes >= kGroupBytes ||
                    std::chrono::steady_clock::now() - _groupStart >= _groupAge;
  // The group rules' commits overlap the disk's wait with the next changes; a change that asks
  // to be durable, or one without a savepoint, is durable when Apply returns.
  if (!mark || (info.durable && _batches == 0)) return Commit(/*durable=*/true);
  if (full) return Commit(/*durable=*/false);
  return pst::Status::Ok();
}

OpenPst::Batch::Batch(OpenPst& pst) : _pst(pst) {
  std::lock_guard lock(_pst._mutex);
  ++_pst._batches;
}

OpenPst::Batch::~Batch() {
  std::lock_guard lock(_pst._mutex);
  --_pst._batches;
}

pst::Result<std::shared_ptr<OpenPst>> PstFileRegistry::Open(const std::string& hostPath, bool write) {
  // stat follows symbolic links, so different paths and hard links to one file give the same key
  // and share one OpenPst.
  struct stat info {};
  if (::stat(hostPath.c_str(), &info) != 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return pst::NotFound("'" + hostPath + "' does not exist");
    return pst::Status(pst::Code::kIoError, "'" + hostPath + "': " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) return pst::Status(pst::Code::kNotPst, "'" + hostPath + "' is not a file");
  const auto key = std::make_pair(static_cast<unsigned long long>(info.st_dev),
                                  static_cast<unsigned long long>(info.st_ino));
  // Held until the new entry is stored; otherwise two threads could both miss the file and open it
  // twice.
  std::lock_guard lock(_mutex);
  if (auto it = _files.find(key); it != _files.end()) {
    if (auto held = it->second.lock()) {
      if (write && held->Writer() == nullptr) {
        return pst::Status(pst::Code::kLocked, "'" + hostPath + "' is open for reading in this process");
      }
      return held;
    }
  }
  std::shared_ptr<OpenPst> open;
  if (write) {
    auto writer = pst::PstWriter::OpenForWriting(hostPath);
    if (!writer.ok()) return writer.status();
    auto opened = OpenPst::ForWriting(hostPath, std::move(writer).value());
    if (!opened.ok()) return opened.status();
    open = std::move(opened).value();
  } else {
    auto file = pst::PstFile::Open(hostPath);
    if (!file.ok()) return file.status();
    open = std::make_shared<OpenPst>(hostPath, std::move(file).value());
  }
  _files[key] = open;
  // Forget entries of files nobody holds any more.
  for (auto it = _files.begin(); it != _files.end();) {
    it = it->second.expired() ? _files.erase(it) : std::next(it);
  }
  return open;
}

// Skips expired entries, which stay in the map until Open next opens a file.
std::size_t PstFileRegistry::OpenCount() {
  std::lock_guard lock(_mutex);
  std::size_t count = 0;
  for (const auto& entry : _files) count += entry.second.expired() ? 0 : 1;
  return count;
}

}  // namespace mapi::pst_provider
