#include "platform/mapi/pst_provider/pst_file_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/mapi/pst_provider/borrowed_database.h"

namespace mapi::pst_provider {

pst::Result<std::shared_ptr<OpenPst>> OpenPst::ForWriting(std::string hostPath, std::unique_ptr<pst::PstWriter> writer) {
  std::shared_ptr<OpenPst> open(new OpenPst(std::move(hostPath), std::move(writer)));
  auto file = pst::PstFile::Open(std::make_unique<BorrowedDatabase>(open->_writer->database()));
  if (!file.ok()) return file.status();
  open->_file = std::move(file).value();
  return open;
}

pst::Status OpenPst::CommitAndRefresh() {
  if (!_writer) return pst::Status(pst::Code::kReadOnly, "'" + _hostPath + "' is open for reading only");
  PST_RETURN_IF_ERROR(_writer->Commit());
  auto file = pst::PstFile::Open(std::make_unique<BorrowedDatabase>(_writer->database()));
  if (!file.ok()) return file.status();
  _file = std::move(file).value();
  return pst::Status::Ok();
}

pst::Result<std::shared_ptr<OpenPst>> PstFileRegistry::Open(const std::string& hostPath, bool write) {
  struct stat info {};
  if (::stat(hostPath.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return pst::NotFound("'" + hostPath + "' does not exist");
    return pst::Status(pst::Code::kIoError, "'" + hostPath + "': " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) return pst::Status(pst::Code::kNotPst, "'" + hostPath + "' is not a file");
  const auto key = std::make_pair(static_cast<unsigned long long>(info.st_dev),
                                  static_cast<unsigned long long>(info.st_ino));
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

std::size_t PstFileRegistry::OpenCount() {
  std::lock_guard lock(_mutex);
  std::size_t count = 0;
  for (const auto& entry : _files) count += entry.second.expired() ? 0 : 1;
  return count;
}

}  // namespace mapi::pst_provider
