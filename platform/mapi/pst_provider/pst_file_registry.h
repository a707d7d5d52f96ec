// One open PST file per file per process: every store object (and the service configuration)
// on the same file shares one pst::PstFile, found by the file's device and inode and kept open
// while anyone holds it. The open file holds the PST library's shared lock against writers in
// other processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/status.h"

namespace mapi::pst_provider {

// A shared open file, opened for reading or for writing. The PST library is not thread-safe:
// every use of File() and Writer() (and of the folders, messages and nodes they hand out)
// happens under Mutex().
class OpenPst {
 public:
  // A file opened for reading.
  OpenPst(std::string hostPath, std::unique_ptr<pst::PstFile> file)
      : _hostPath(std::move(hostPath)), _file(std::move(file)) {}
  // A file opened for writing: File() reads through the writer and sees its changes.
  static pst::Result<std::shared_ptr<OpenPst>> ForWriting(std::string hostPath, std::unique_ptr<pst::PstWriter> writer);
  OpenPst(const OpenPst&) = delete;
  OpenPst& operator=(const OpenPst&) = delete;

  std::mutex& Mutex() { return _mutex; }
  pst::PstFile& File() { return *_file; }
  // Null for a file opened for reading.
  pst::PstWriter* Writer() { return _writer.get(); }
  const std::string& HostPath() const { return _hostPath; }

  ~OpenPst();

  // Changes are grouped: many changes share one durable commit of the file.
  //
  // What the caller says about a change.
  struct ChangeInfo {
    bool durable = false;       // commit the group now (SaveChanges)
    bool storeChanged = false;  // the message store object or the name-to-id map changed
    std::size_t bytes = 0;      // size of the values it writes (an estimate of its new data)
  };

  // Apply runs `change` (calls of Writer()) as one unit under a savepoint of the writer: when
  // it fails, it alone is undone and the earlier changes of the group stay, to be committed
  // with the later ones. After a change, the group is committed when info.durable, or when it
  // holds kGroupChanges changes or kGroupBytes of values or its first change is kGroupAge old
  // (checked at each change: no timer); otherwise at Flush, which StoreLogoff calls, and when
  // the last holder of the file lets it go. Changes are committed in the order they were made.
  // A failed commit drops the whole group (the writer rolls back) and is reported to the
  // caller whose change triggered it. The commits of the count, bytes and age rules return
  // before they are durable (pst::NodeWriter::CommitInBackground): the disk's wait overlaps the
  // next group, and a failure found then is reported to the next change (or Flush), which
  // drops the group and the changes since; a durable change and Flush return once every
  // change before them is durable. info.storeChanged: File() reads the store and the
  // name-to-id map again (other changes need no re-reading: File() reads through the writer
  // and sees them). On a writer without savepoints every change is committed at once, and a
  // failure rolls back the whole transaction.
  // Fault point "PstService::Change" (tests): a change that was written whole then fails.
  // REQUIRES: Mutex() is held; the file is open for writing.
  pst::Status Apply(const std::function<pst::Status()>& change, const ChangeInfo& info);
  pst::Status Apply(const std::function<pst::Status()>& change) { return Apply(change, ChangeInfo{}); }
  // Commits the group, if it holds changes, and waits until every change is durable.
  // REQUIRES: Mutex() is held.
  pst::Status Flush();

  // While a Batch lives, its changes join the ordinary group and are committed by the group
  // rules only (count, bytes, age, Flush, last holder gone): a change that asks to be durable
  // (the SaveChanges of a message) is not committed on its own, and the end of the batch
  // commits nothing. CopyMessages copies its messages so: a caller that copies one message per
  // call (the backup engine) pays one durable commit per group, not one per call. Each change
  // stays atomic and in order, so a process killed in a batch leaves a prefix of its changes.
  // Batches nest. REQUIRES: the mutex is not held when a Batch is made or destroyed.
  class Batch {
   public:
    explicit Batch(OpenPst& pst);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    OpenPst& _pst;
  };

  // A group of small messages is bounded by its count, of large ones by its bytes: a commit waits
  // for its data to reach the disk, and larger groups write the same data with fewer waits
  // (100,000 messages of 9 KB: 7.5 s of fdatasync in groups of 256, 4.0 s in groups of 2,048).
  static constexpr std::size_t kGroupChanges = 2048;
  static constexpr std::size_t kGroupBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kGroupAge{2000};
  // The age at which a group is committed (kGroupAge unless set): tests that count commits
  // made by the other rules set it long, so that a slow machine does not add commits.
  void SetGroupAge(std::chrono::milliseconds age) { _groupAge = age; }

  // Objects that read the file on demand and must keep showing what it held when they were made
  // (a contents table's rows): told once, under Mutex(), before what File() shows may change
  // (a change, a group's rollback) and when the file closes, so that they take then what they
  // still need. A watcher must not take Mutex() when told, nor in its destructor once told.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void BeforeChange() = 0;
  };
  // Adds a watcher, told at most once; a watcher gone is forgotten. REQUIRES: Mutex() is held.
  void Watch(std::weak_ptr<Watcher> watcher);

  // Durable commits made so far (for tests and benchmarks).
  std::size_t Commits() const { return _commits; }

  // The named property ids of messages of source copied into this file (stored_copy.h): the
  // source file's id -> this file's id of the same name. It holds only ids this file's map has:
  // a group of changes dropped whole (a failed commit, a failed change without savepoints),
  // which may take names registered in it along, empties every such table.
  // REQUIRES: Mutex() is held.
  using NamedIdTable = std::unordered_map<std::uint16_t, std::uint16_t>;
  NamedIdTable& CopiedNamedIds(const std::shared_ptr<OpenPst>& source);

 private:
  OpenPst(std::string hostPath, std::unique_ptr<pst::PstWriter> writer) : _hostPath(std::move(hostPath)), _writer(std::move(writer)) {}

  // Commits the group; with !durable the commit returns before it is durable (the group rules'
  // commits). Without changes, a durable one waits for a group still on its way to the disk.
  // REQUIRES: the mutex is held.
  pst::Status Commit(bool durable);
  // A group that cannot be committed: rolled back, its named ids forgotten. REQUIRES: the
  // mutex is held.
  void DropGroup();
  pst::Status Refresh();  // reads the store and the name-to-id map again
  void TellWatchers();    // REQUIRES: the mutex is held

  std::mutex _mutex;
  const std::string _hostPath;
  std::size_t _pending = 0;  // changes since the last commit
  std::size_t _pendingBytes = 0;
  std::chrono::steady_clock::time_point _groupStart{};
  std::chrono::milliseconds _groupAge = kGroupAge;
  int _batches = 0;
  std::size_t _commits = 0;
  bool _savepoints = true;   // the writer keeps savepoints (until it answers kUnsupported)
  std::vector<std::pair<std::weak_ptr<OpenPst>, NamedIdTable>> _copiedNamedIds;
  std::vector<std::weak_ptr<Watcher>> _watchers;
  std::unique_ptr<pst::PstWriter> _writer;  // declared before _file: the file reads through it
  std::unique_ptr<pst::PstFile> _file;
};

class PstFileRegistry {
 public:
  PstFileRegistry() = default;
  PstFileRegistry(const PstFileRegistry&) = delete;
  PstFileRegistry& operator=(const PstFileRegistry&) = delete;

  // The open file at hostPath, opened now when nobody holds it: for writing (locked
  // exclusively) when write, else for reading. A file this process holds for reading cannot be
  // had for writing (kLocked); one held for writing serves readers too. kNotFound when the file
  // does not exist; the PST library's errors (kNotPst, kCorrupt, kLocked, ...) otherwise.
  pst::Result<std::shared_ptr<OpenPst>> Open(const std::string& hostPath, bool write = false);

  // Number of files held open (for tests).
  std::size_t OpenCount();

 private:
  std::mutex _mutex;
  std::map<std::pair<unsigned long long, unsigned long long>, std::weak_ptr<OpenPst>> _files;
};

}  // namespace mapi::pst_provider
