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
#include "pst/status.h"

namespace mapi::pst_provider {

// A shared open file. The PST library is not thread-safe: every use of File() (and of the
// folders, messages and nodes it hands out) happens under Mutex().
class OpenPst {
 public:
  OpenPst(std::string hostPath, std::unique_ptr<pst::PstFile> file)
      : _hostPath(std::move(hostPath)), _file(std::move(file)) {}
  OpenPst(const OpenPst&) = delete;
  OpenPst& operator=(const OpenPst&) = delete;

  std::mutex& Mutex() { return _mutex; }
  pst::PstFile& File() { return *_file; }
  const std::string& HostPath() const { return _hostPath; }

 private:
  std::mutex _mutex;
  const std::string _hostPath;
  std::unique_ptr<pst::PstFile> _file;
};

class PstFileRegistry {
 public:
  PstFileRegistry() = default;
  PstFileRegistry(const PstFileRegistry&) = delete;
  PstFileRegistry& operator=(const PstFileRegistry&) = delete;

  // The open file at hostPath, opened now when nobody holds it. kNotFound when the file does
  // not exist; the PST library's errors (kNotPst, kCorrupt, kLocked, ...) otherwise.
  pst::Result<std::shared_ptr<OpenPst>> Open(const std::string& hostPath);

  // Number of files held open (for tests).
  std::size_t OpenCount();

 private:
  std::mutex _mutex;
  std::map<std::pair<unsigned long long, unsigned long long>, std::weak_ptr<OpenPst>> _files;
};

}  // namespace mapi::pst_provider
