// One open PST file per file per process: every store object (and the service configuration)
// on the same file shares one pst::PstFile, found by the file's device and inode and kept open
// while anyone holds it. The open file holds the PST library's shared lock against writers in
// other processes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

  // Commits the writer's changes and reads the store and the name-to-id map again.
  pst::Status CommitAndRefresh();

 private:
  OpenPst(std::string hostPath, std::unique_ptr<pst::PstWriter> writer) : _hostPath(std::move(hostPath)), _writer(std::move(writer)) {}

  std::mutex _mutex;
  const std::string _hostPath;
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
