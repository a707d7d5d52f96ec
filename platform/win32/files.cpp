/*
 * Carries out Win32 file calls on a POSIX host: the path text is mapped to a host path, the system
 * call is made, and errno becomes a Win32 last-error code with a readable text. Path-based calls
 * enter through Map, handle-based ones through LookupFile, and failures end in Fail or FailErrno.
 * CreateFileA models share modes with whole-file open-file-description locks, which copy, move and
 * delete then test; such locks bind only programs that ask for them. A FileObject owns the
 * descriptor, and with it the lock and the file pointer that reads, writes and seeks share.
 */
#include "platform/win32/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/handle_table.h"
#include "platform/win32/last_error.h"
#include "platform/win32/path_mapping.h"
#include "platform/win32/paths.h"

namespace win32 {

namespace {

// ---- errors ----

std::string Quote(LPCSTR text) { return std::string("'") + (text != nullptr ? text : "(null)") + "'"; }

// "<op> '<windows path>' (<host path>)"
std::string Subject(const char* op, LPCSTR windowsPath, const std::string& hostPath) {
  std::string out = std::string(op) + " " + Quote(windowsPath);
  if (!hostPath.empty()) out += " (" + hostPath + ")";
  return out;
}

// Sets the last error with a text "<subject>: <reason>" and returns false.
bool Fail(DWORD code, const std::string& subject, const std::string& reason) {
  // Returning false lets callers write "return Fail(...)" from both bool and BOOL functions;
  // functions that return a handle or a number call it and then return their own failure value.
  SetLastErrorWithText(code, subject + ": " + reason);
  return false;
}

// One text for a lock conflict, whether a lock test found it or the kernel reported EBUSY or
// ETXTBSY through FailErrno.
bool FailSharing(const std::string& subject) {
  return Fail(ERROR_SHARING_VIOLATION, subject,
              "the file is in use by another process (sharing violation)");
}

// True when the parent directory of a host path exists (for ENOENT: file vs. path not found).
bool ParentExists(const std::string& hostPath) {
  // Trailing slashes go first so that the last real component is cut off: "/data/a/" becomes
  // "/data/a" and then "/data".
  std::string parent = hostPath;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  // Text without a slash is relative to the current directory, which is taken to exist.
  if (slash == std::string::npos) return true;
  // A slash at index 0 is the root itself and has to stay: "/a" gives "/", not an empty string.
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// hostPath is used only for ENOENT, where a second stat on the parent picks between a missing file
// and a missing directory. Pass the path whose parent is in question, which need not be the one
// named in the error text (see the end of MoveFileExA).
DWORD Win32FromErrno(int error, const std::string& hostPath) {
  switch (error) {
    case ENOENT: return ParentExists(hostPath) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    // A component used as a directory is something else, so the path fails before its last name is
    // reached.
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Sets the last error from errno: "<subject>: <Win32 text> (<strerror>)".
bool FailErrno(int error, const std::string& subject, const std::string& hostPath) {
  // The errno value comes in as a parameter because the stat inside Win32FromErrno may overwrite
  // the global one before strerror is called below.
  const DWORD code = Win32FromErrno(error, hostPath);
  if (code == ERROR_SHARING_VIOLATION) return FailSharing(subject);
  return Fail(code, subject, SystemErrorText(code) + " (" + std::strerror(error) + ")");
}

// Maps the Windows text; on failure sets the last error and returns nullopt.
std::optional<detail::MappedPath> Map(const char* op, LPCSTR windowsPath) {
  // Tested before mapping so that a null path gets its own code; Quote shows it as "(null)".
  if (windowsPath == nullptr) {
    Fail(ERROR_INVALID_PARAMETER, Subject(op, windowsPath, ""), "no path given");
    return std::nullopt;
  }
  // This starting value is the code reported if the mapper fails without storing one of its own.
  LONG error = ERROR_PATH_NOT_FOUND;
  auto mapped = detail::MapWindowsPath(windowsPath, &error);
  if (!mapped) {
    const char* why = error == ERROR_INVALID_NAME
                          ? "the path is empty or holds characters Windows forbids in names"
                          : error == ERROR_BAD_PATHNAME
                                ? "a network path needs a server and a share name"
                                : "the path maps to no host path (relative text, or a drive or "
                                  "network share without a mapping)";
    // Subject gets an empty host path here, so the text names the Windows path alone.
    Fail(static_cast<DWORD>(error), Subject(op, windowsPath, ""), why);
  }
  return mapped;
}

// ---- locks (see the LOCKING PROTOCOL in files.h) ----

enum class LockResult { kHeld, kConflict, kUnsupported, kError };

// Tries to lock the whole file without waiting. A conflict means another open file description
// holds an incompatible lock, even one in this same process. kUnsupported is kept apart from
// kError so that CreateFileA can go on without a lock where the file system has none. On kError
// errno is still that of fcntl, so read it before any other call.
LockResult TakeLock(int fd, short type) {
  // The zero initialisation matters: the F_OFD_ commands require l_pid to be 0 and otherwise fail
  // with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 means up to the end of the file however far it grows, so bytes appended later are
  // covered too.
  lock.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockResult::kHeld;
  if (errno == EAGAIN || errno == EACCES) return LockResult::kConflict;
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return LockResult::kUnsupported;
  return LockResult::kError;
}

// True when another open file description holds a lock that conflicts with a lock of `type`.
bool LockConflicts(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  // F_OFD_GETLK takes no lock; it rewrites the struct with a conflicting lock, or sets l_type to
  // F_UNLCK if there is none. Locks held through fd itself do not conflict, and a failed query
  // counts as no conflict.
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// True when some other holder has the host file locked (any lock); false when it cannot be told.
bool FileIsLockedByOthers(const std::string& hostPath) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. This fresh open file
  // description owns no locks, so a handle this process holds on the same file counts as another
  // holder.
  const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // A write lock conflicts with read and write locks alike, so probing for F_WRLCK finds either
  // kind.
  const bool locked = LockConflicts(fd, F_WRLCK);
  close(fd);
  return locked;
}

// ---- file handles ----

class FileObject final : public detail::KernelObject {
 public:
  // Takes ownership of fd: the object closes it, so nobody else may. The two flags hold what the
  // caller of CreateFileA asked for, which can be less than the descriptor allows.
  FileObject(int fd, bool canRead, bool canWrite) : fd(fd), canRead(canRead), canWrite(canWrite) {}
  // Closing also drops the lock from TakeLock, provided no duplicate of the descriptor is still
  // open.
  ~FileObject() override { close(fd); }

  const int fd;
  const bool canRead;
  const bool canWrite;
  // Both paths are kept for error texts and for the ENOENT check in Win32FromErrno; I/O goes
  // through fd.
  std::string windowsPath;
  std::string hostPath;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle, const char* op) {
  // The returned shared_ptr keeps the object, and so the descriptor, alive for the length of the
  // call that uses it. A null result means the last error is already set.
  auto file = detail::LookupHandleAs<FileObject>(handle);
  if (!file) SetLastErrorWithText(ERROR_INVALID_HANDLE, std::string(op) + ": the handle is not an open file");
  return file;
}

std::string Subject(const char* op, const FileObject& file) {
  return Subject(op, file.windowsPath.c_str(), file.hostPath);
}

// ---- copying bytes ----

// Copies the rest of `from` to `to`; 0 or errno.
int CopyBytes(int from, int to) {
  // Starts with copying inside the kernel and drops to read and write for good once that proves
  // unavailable. Both ways use and advance the two file offsets, so the switch can happen midway
  // without losing or repeating bytes.
  bool useCopyRange = true;
  std::unique_ptr<char[]> buffer;
  constexpr std::size_t kBufferSize = 1 << 20;
  for (;;) {
    if (useCopyRange) {
      // Null offsets make the call use the descriptors' own positions. Up to 16 MiB are asked for
      // at a time, and a shorter result just leads to another round until 0 marks the end.
      const ssize_t n = copy_file_range(from, nullptr, to, nullptr, kBufferSize * 16, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These codes mean that this pair of files or this kernel cannot do a range copy, so the
      // slow path is tried; a code such as ENOSPC would fail there as well and is returned at
      // once.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        return errno;
      useCopyRange = false;
    }
    if (!buffer) buffer = std::make_unique<char[]>(kBufferSize);
    const ssize_t n = read(from, buffer.get(), kBufferSize);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped:
    // of 1000 bytes with 600 taken, the next call starts at offset 600 with 400 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies host file `from` to host file `to` (see CopyFileA). Sets the last error on failure.
bool CopyHostFile(const char* op, LPCSTR fromText, const std::string& from, LPCSTR toText,
                  const std::string& to, bool failIfExists) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return FailErrno(errno, Subject(op, fromText, from), from);
  struct stat source {};
  // Opening a directory read-only succeeds on the host, so directories have to be refused here.
  // EISDIR turns into ERROR_ACCESS_DENIED.
  if (fstat(in, &source) != 0 || S_ISDIR(source.st_mode)) {
    const int error = S_ISDIR(source.st_mode) ? EISDIR : errno;
    close(in);
    return FailErrno(error, Subject(op, fromText, from), from);
  }
  // The read lock lasts until `in` is closed and keeps lock-taking writers out during the copy.
  // Only a conflict stops the copy; a file system without such locks does not.
  if (TakeLock(in, F_RDLCK) == LockResult::kConflict) {
    close(in);
    return FailSharing(Subject(op, fromText, from));
  }
  struct stat target {};
  if (stat(to.c_str(), &target) == 0) {
    if (failIfExists) {
      close(in);
      return Fail(ERROR_FILE_EXISTS, Subject(op, toText, to), "the target file exists already");
    }
    // Device and inode also match when the two paths differ, as with hard links or symbolic links.
    // This has to be settled before the truncation below, which would otherwise empty the source.
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
      close(in);
      return Fail(ERROR_SHARING_VIOLATION, Subject(op, toText, to), "the target is the source file itself");
    }
    if (S_ISDIR(target.st_mode)) {
      close(in);
      return Fail(ERROR_ACCESS_DENIED, Subject(op, toText, to), "the target is a directory");
    }
  }
  const mode_t mode = source.st_mode & 07777;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (failIfExists) flags |= O_EXCL;
  bool created = true;
  // The first try always uses O_EXCL, because its success proves that this call created the file.
  // The cleanup at the end relies on that and removes only a target recorded as created here.
  int out = open(to.c_str(), flags | O_EXCL, mode);
  if (out < 0 && errno == EEXIST && !failIfExists) {
    created = false;
    out = open(to.c_str(), flags, mode);
  }
  if (out < 0) {
    const int error = errno;
    close(in);
    if (error == EEXIST)
      return Fail(ERROR_FILE_EXISTS, Subject(op, toText, to), "the target file exists already");
    return FailErrno(error, Subject(op, toText, to), to);
  }
  // The target is opened without O_TRUNC and emptied only after this lock test, so a file someone
  // else has locked keeps its contents.
  if (TakeLock(out, F_WRLCK) == LockResult::kConflict) {
    close(in);
    close(out);
    return FailSharing(Subject(op, toText, to));
  }
  int error = 0;
  if (ftruncate(out, 0) != 0) error = errno;
  if (error == 0) error = CopyBytes(in, out);
  // open applies the mode only to a file it creates, so an existing target needs the source's
  // permission bits set separately.
  if (error == 0 && !created) (void)fchmod(out, mode);  // best effort
  if (error == 0) {
    // Set after the last write, since each write would move the modification time to now again.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    futimens(out, times);  // best effort
  }
  // Some file systems report a failed write only at close, so its result counts as a copy error
  // unless an earlier one is already recorded.
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  if (error != 0) {
    if (created) unlink(to.c_str());
    return FailErrno(error, Subject(op, toText, to), to);
  }
  return true;
}

}  // namespace

// ---- win32:: helpers ----

bool FileExists(std::string_view windowsPath) {
  // A path that cannot be mapped counts as not existing. stat follows symbolic links, so a link to
  // a regular file is a match, while devices and FIFOs are not.
  auto host = HostPathFromWindows(windowsPath);
  struct stat st {};
  return host && stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view windowsPath) {
  auto host = HostPathFromWindows(windowsPath);
  struct stat st {};
  return host && stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<ULONGLONG> FileLength(std::string_view windowsPath) {
  // A string_view need not end in a NUL, and Map and Subject take C strings, hence the copy.
  const std::string text(windowsPath);
  auto mapped = Map("FileLength", text.c_str());
  if (!mapped) return std::nullopt;
  struct stat st {};
  if (stat(mapped->path.c_str(), &st) != 0) {
    FailErrno(errno, Subject("FileLength", text.c_str(), mapped->path), mapped->path);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    Fail(ERROR_ACCESS_DENIED, Subject("FileLength", text.c_str(), mapped->path), "the path is a directory");
    return std::nullopt;
  }
  return static_cast<ULONGLONG>(st.st_size);
}

BOOL CreateDirectoryWithParents(LPCSTR windowsPath) {
  // ERROR_ALREADY_EXISTS comes back only when a directory is already there, which is a success
  // here; a plain file in the way gives ERROR_FILE_EXISTS and stays a failure.
  const int rc = SHCreateDirectoryExA(nullptr, windowsPath, nullptr);
  if (rc == ERROR_ALREADY_EXISTS) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

bool FileInUse(std::string_view windowsPath) {
  auto host = HostPathFromWindows(windowsPath);
  // False also covers a path that does not map and a file that cannot be opened for the test.
  return host && FileIsLockedByOthers(*host);
}

int FileDescriptor(HANDLE hFile) {
  // The descriptor is lent: the FileObject still owns it, so the caller must not close it or use
  // it once the handle is gone.
  auto file = detail::LookupHandleAs<FileObject>(hFile);
  return file ? file->fd : -1;
}

}  // namespace win32

using namespace win32;

// Works in a fixed order: map the path, choose the lock, open, refuse directories, take or test
// the lock, and only then truncate. Each failure after the open closes the descriptor before
// returning INVALID_HANDLE_VALUE.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  constexpr const char* kOp = "CreateFileA";
  auto mapped = Map(kOp, lpFileName);
  if (!mapped) return INVALID_HANDLE_VALUE;
  const std::string& host = mapped->path;
  const std::string subject = Subject(kOp, lpFileName, host);

  const bool wantRead = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool wantWrite = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  const bool shareRead = (dwShareMode & FILE_SHARE_READ) != 0;
  const bool shareWrite = (dwShareMode & FILE_SHARE_WRITE) != 0;
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER, subject, "unknown creation disposition " + std::to_string(dwCreationDisposition));
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) {
    Fail(ERROR_INVALID_PARAMETER, subject, "TRUNCATE_EXISTING needs GENERIC_WRITE");
    return INVALID_HANDLE_VALUE;
  }

  // Which lock the share mode asks for (LOCKING PROTOCOL, files.h).
  short lockType = F_UNLCK;
  // Read access with no sharing gives F_WRLCK, read with FILE_SHARE_READ gives F_RDLCK, and write
  // with FILE_SHARE_READ gives F_WRLCK. Sharing both read and write leaves F_UNLCK, where existing
  // locks are tested but none is taken.
  if (!shareRead || (wantWrite && !shareWrite)) lockType = F_WRLCK;
  else if (!shareWrite && !wantWrite) lockType = F_RDLCK;
  if (lockType == F_RDLCK && !wantRead) lockType = F_WRLCK;  // F_RDLCK needs a readable descriptor

  // Host access: an exclusive lock needs a writable descriptor; no access at all reads.
  bool hostWrite = wantWrite || lockType == F_WRLCK;
  // Example: GENERIC_READ without sharing needs F_WRLCK, so hostWrite is true and the file is
  // opened O_RDWR although the handle may only read.
  bool hostRead = wantRead || !hostWrite || lockType == F_RDLCK;
  const bool create = dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING;
  // A mode of 0444 binds later opens only; the open that creates the file still gets its write
  // access.
  const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  int baseFlags = O_CLOEXEC | O_NOCTTY;
  if ((dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) baseFlags |= O_DSYNC;

  // Captures by reference, so a retry that has changed hostRead and hostWrite gets the new flags.
  auto accessFlags = [&] { return hostRead && hostWrite ? O_RDWR : hostWrite ? O_WRONLY : O_RDONLY; };
  int fd = -1;
  bool existed = true;
  bool exclusiveOnReadOnly = false;
  // Repeats when another process creates the file between the two opens, when write access has to
  // be given up, or after EINTR. The bound ends the loop even if the file keeps appearing and
  // vanishing.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    if (dwCreationDisposition == CREATE_NEW) {
      fd = open(host.c_str(), baseFlags | accessFlags() | O_CREAT | O_EXCL, mode);
      existed = false;
    } else {
      // Opening without O_CREAT first and creating with O_EXCL second tells reliably whether the
      // file was there before. That decides the truncation, the cleanup and the final last-error
      // value.
      fd = open(host.c_str(), baseFlags | accessFlags());
      existed = true;
      if (fd < 0 && errno == ENOENT && create) {
        fd = open(host.c_str(), baseFlags | accessFlags() | O_CREAT | O_EXCL, mode);
        existed = false;
        if (fd < 0 && errno == EEXIST) continue;  // created meanwhile: open it as existing
      }
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS) && hostWrite && !wantWrite) {
      // Reading only without sharing, but the file is not writable: hold F_RDLCK instead, after
      // checking that nobody holds any lock.
      hostWrite = false;
      // With hostWrite false and hostRead true the next round opens O_RDONLY, and this branch
      // cannot be entered a second time.
      hostRead = true;
      lockType = F_RDLCK;
      exclusiveOnReadOnly = true;
      continue;
    }
    if (fd < 0 && errno == EINTR) continue;
    break;
  }
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) {
      Fail(ERROR_FILE_EXISTS, subject, "the file exists already");
    } else {
      FailErrno(error, subject, host);
    }
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // A read-only open of a directory succeeds, so it is caught here rather than by open.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    Fail(ERROR_ACCESS_DENIED, subject, "the path is a directory");
    return INVALID_HANDLE_VALUE;
  }

  // The F_RDLCK taken below would coexist with other readers, so the test for any existing lock
  // has to come first.
  if (exclusiveOnReadOnly && LockConflicts(fd, F_WRLCK)) {
    close(fd);
    FailSharing(subject);
    return INVALID_HANDLE_VALUE;
  }
  if (lockType != F_UNLCK) {
    // kUnsupported matches neither branch below, so on a file system without these locks the
    // handle is opened unlocked.
    const LockResult lock = TakeLock(fd, lockType);
    if (lock == LockResult::kConflict) {
      close(fd);
      // A file created by this very call is removed again, so a failed open leaves no empty file
      // behind; one that existed is left alone.
      if (!existed) unlink(host.c_str());
      FailSharing(subject);
      return INVALID_HANDLE_VALUE;
    }
    if (lock == LockResult::kError) {
      // Saved first, since close and unlink may change errno.
      const int error = errno;
      close(fd);
      if (!existed) unlink(host.c_str());
      FailErrno(error, subject, host);
      return INVALID_HANDLE_VALUE;
    }
  } else if (LockConflicts(fd, wantWrite ? F_WRLCK : F_RDLCK)) {
    // Without a lock of its own, a writer is refused by any lock, while an opener that does not
    // write is refused only by a write lock.
    close(fd);
    FailSharing(subject);
    return INVALID_HANDLE_VALUE;
  }

  // Truncation waits until the lock is settled; O_TRUNC at open would wipe a file that another
  // holder has locked. A file just created is empty already.
  if (existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
      ftruncate(fd, 0) != 0) {
    const int error = errno;
    close(fd);
    FailErrno(error, subject, host);
    return INVALID_HANDLE_VALUE;
  }

  // Receives the access asked for, not hostRead and hostWrite, so ReadFile and WriteFile refuse
  // rights the descriptor has only for the sake of its lock.
  auto file = std::make_shared<FileObject>(fd, wantRead, wantWrite);
  file->windowsPath = lpFileName;
  file->hostPath = host;
  HANDLE handle = detail::InsertHandle(std::move(file));
  // Success sets the last error too: ERROR_ALREADY_EXISTS with a valid handle tells the caller
  // that OPEN_ALWAYS or CREATE_ALWAYS met an existing file. It comes last so that no earlier step
  // overwrites it.
  SetLastError(existed && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  // Cleared before the first check, so the caller sees 0 on an early failure.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  auto file = LookupFile(hFile, "ReadFile");
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, Subject("ReadFile", *file), "overlapped I/O is not supported");
  if (!file->canRead) return Fail(ERROR_ACCESS_DENIED, Subject("ReadFile", *file), "the handle was not opened for reading");
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0)
    return Fail(ERROR_NOACCESS, Subject("ReadFile", *file), "no buffer given");
  DWORD done = 0;
  // Loops because read may return less than asked. The end of the file is not an error: asking for
  // 100 bytes with 40 left returns TRUE and a count of 40, and the next call returns TRUE and 0.
  while (done < nNumberOfBytesToRead) {
    const ssize_t n = read(file->fd, static_cast<char*>(lpBuffer) + done, nNumberOfBytesToRead - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the error have already moved the file pointer, so their count is
      // reported even though the call fails.
      if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
      const int error = errno;
      return Fail(error == EIO ? ERROR_READ_FAULT : Win32FromErrno(error, file->hostPath),
                  Subject("ReadFile", *file), std::strerror(error));
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  auto file = LookupFile(hFile, "WriteFile");
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, Subject("WriteFile", *file), "overlapped I/O is not supported");
  if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED, Subject("WriteFile", *file), "the handle was not opened for writing");
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)
    return Fail(ERROR_NOACCESS, Subject("WriteFile", *file), "no buffer given");
  DWORD done = 0;
  // A short write is continued rather than reported, so TRUE means that all requested bytes were
  // accepted. On an error the count tells how many went out before it.
  while (done < nNumberOfBytesToWrite) {
    const ssize_t n = write(file->fd, static_cast<const char*>(lpBuffer) + done, nNumberOfBytesToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      const int error = errno;
      return Fail(error == EIO ? ERROR_WRITE_FAULT : Win32FromErrno(error, file->hostPath),
                  Subject("WriteFile", *file), std::strerror(error));
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return TRUE;
}

namespace {

// Moves the file pointer; the new position, or -1 with the last error set.
LONGLONG Seek(const FileObject& file, LONGLONG distance, DWORD method, bool limit32, const char* op) {
  // Computes the absolute position first, so that it can be checked before the pointer moves; a
  // refused move leaves the pointer where it was. With a size of 100, FILE_END and -30 give 70,
  // while -130 gives -30 and ERROR_NEGATIVE_SEEK. Positions past the end are allowed and do not
  // grow the file by themselves.
  LONGLONG base = 0;
  if (method == FILE_CURRENT) {
    base = lseek(file.fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st {};
    base = fstat(file.fd, &st) == 0 ? st.st_size : -1;
  } else if (method != FILE_BEGIN) {
    Fail(ERROR_INVALID_PARAMETER, Subject(op, file), "unknown move method " + std::to_string(method));
    return -1;
  }
  // Catches a failed lseek or fstat from above, with errno still theirs.
  if (base < 0) {
    FailErrno(errno, Subject(op, file), file.hostPath);
    return -1;
  }
  if ((distance < 0 && base + distance < 0)) {
    Fail(ERROR_NEGATIVE_SEEK, Subject(op, file), "the position would be before the start of the file");
    return -1;
  }
  const LONGLONG target = base + distance;
  // 0xFFFFFFFF is excluded as well, because as a 32-bit result it equals INVALID_SET_FILE_POINTER.
  if (limit32 && target > 0xFFFFFFFELL) {
    Fail(ERROR_INVALID_PARAMETER, Subject(op, file), "the position does not fit in 32 bits");
    return -1;
  }
  if (lseek(file.fd, target, SEEK_SET) < 0) {
    FailErrno(errno, Subject(op, file), file.hostPath);
    return -1;
  }
  return target;
}

}  // namespace

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto file = LookupFile(hFile, "SetFilePointer");
  if (!file) return INVALID_SET_FILE_POINTER;
  LONGLONG distance = lDistanceToMove;
  // With a high part the two halves form one signed 64-bit distance: high -1 and low -10 join to
  // 0xFFFFFFFFFFFFFFF6, which is -10. The low half goes through DWORD so that its sign does not
  // spread into the high half. Without a high part the low value keeps its own sign.
  if (lpDistanceToMoveHigh != nullptr)
    distance = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                     static_cast<DWORD>(lDistanceToMove));
  const LONGLONG position = Seek(*file, distance, dwMoveMethod, lpDistanceToMoveHigh == nullptr, "SetFilePointer");
  if (position < 0) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
  // With a high part, a valid position may have 0xFFFFFFFF as its low half, the same value as the
  // failure result. Callers tell the two apart by the last error, so success has to clear it.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position & 0xFFFFFFFF);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  auto file = LookupFile(hFile, "SetFilePointerEx");
  if (!file) return FALSE;
  const LONGLONG position = Seek(*file, liDistanceToMove.QuadPart, dwMoveMethod, false, "SetFilePointerEx");
  if (position < 0) return FALSE;
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto file = LookupFile(hFile, "SetEndOfFile");
  if (!file) return FALSE;
  if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED, Subject("SetEndOfFile", *file), "the handle was not opened for writing");
  // The file pointer becomes the new length. A pointer beyond the end therefore extends the file,
  // and the added range reads as zeros.
  const off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd, position) != 0)
    return FailErrno(errno, Subject("SetEndOfFile", *file), file->hostPath);
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  // A size of 0x100000005 gives 1 here and 5 as the return value. Without the high part the caller
  // sees only the low half.
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
  // A low half of 0xFFFFFFFF looks like INVALID_FILE_SIZE, so a cleared last error marks it as a
  // real size.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = LookupFile(hFile, "GetFileSizeEx");
  if (!file) return FALSE;
  if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER, Subject("GetFileSizeEx", *file), "no output given");
  struct stat st {};
  if (fstat(file->fd, &st) != 0) return FailErrno(errno, Subject("GetFileSizeEx", *file), file->hostPath);
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto file = LookupFile(hFile, "FlushFileBuffers");
  if (!file) return FALSE;
  if (!file->canWrite)
    return Fail(ERROR_ACCESS_DENIED, Subject("FlushFileBuffers", *file), "the handle was not opened for writing");
  if (fsync(file->fd) != 0) return FailErrno(errno, Subject("FlushFileBuffers", *file), file->hostPath);
  return TRUE;
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  // Both paths are mapped before a file is touched, so a bad target name fails without side
  // effects.
  auto from = Map("CopyFileA", lpExistingFileName);
  if (!from) return FALSE;
  auto to = Map("CopyFileA", lpNewFileName);
  if (!to) return FALSE;
  return CopyHostFile("CopyFileA", lpExistingFileName, from->path, lpNewFileName, to->path, bFailIfExists != FALSE)
             ? TRUE
             : FALSE;
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused. Error texts name MoveFileExA,
  // since the work is done there.
  return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

namespace {

// A rename changes directory entries, which syncing the file itself need not save, so the parent
// directory is synced. This is best effort: failures are ignored and the move still counts as
// done.
void SyncDirectoryOf(const std::string& hostPath) {
  std::string parent = hostPath;
  const std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return;
  parent.resize(slash == 0 ? 1 : slash);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  constexpr const char* kOp = "MoveFileExA";
  auto from = Map(kOp, lpExistingFileName);
  if (!from) return FALSE;
  auto to = Map(kOp, lpNewFileName);
  if (!to) return FALSE;
  const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat source {};
  // lstat looks at a symbolic link itself, in line with rename, which moves the link and not what
  // it points to.
  if (lstat(from->path.c_str(), &source) != 0)
    return FailErrno(errno, Subject(kOp, lpExistingFileName, from->path), from->path);
  if (S_ISREG(source.st_mode) && FileIsLockedByOthers(from->path))
    return FailSharing(Subject(kOp, lpExistingFileName, from->path));
  struct stat target {};
  const bool targetExists = lstat(to->path.c_str(), &target) == 0;
  // A move onto the same file must not fail as "exists already"; rename accepts that case and
  // reports success.
  const bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
  if (targetExists && !sameFile) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS, Subject(kOp, lpNewFileName, to->path), "the target exists already");
    if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode))
      return Fail(ERROR_ACCESS_DENIED, Subject(kOp, lpNewFileName, to->path), "a directory cannot replace or be replaced");
    if (S_ISREG(target.st_mode) && FileIsLockedByOthers(to->path))
      return FailSharing(Subject(kOp, lpNewFileName, to->path));
  }
  int rc;
  if (replace || sameFile) {
    rc = rename(from->path.c_str(), to->path.c_str());
  } else {
    // RENAME_NOREPLACE makes the kernel refuse an existing target, which covers one created after
    // the lstat above.
    rc = renameat2(AT_FDCWD, from->path.c_str(), AT_FDCWD, to->path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File system without RENAME_NOREPLACE: link + unlink keeps "never overwrite" for files.
      if (S_ISREG(source.st_mode) && link(from->path.c_str(), to->path.c_str()) == 0) {
        rc = unlink(from->path.c_str());
      } else if (errno != EEXIST) {
        // Serves directories and other non-regular files, where errno is still that of renameat2,
        // and files whose link failed for a reason other than EEXIST. On EEXIST rc stays nonzero
        // and the error is reported below.
        rc = rename(from->path.c_str(), to->path.c_str());
      }
    }
  }
  if (rc != 0) {
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY)
      return Fail(ERROR_ALREADY_EXISTS, Subject(kOp, lpNewFileName, to->path), "the target exists already");
    if (error == EXDEV) {
      if ((dwFlags & MOVEFILE_COPY_ALLOWED) == 0 || !S_ISREG(source.st_mode))
        return Fail(ERROR_NOT_SAME_DEVICE, Subject(kOp, lpNewFileName, to->path),
                    "the target is on another file system");
      // Moving between file systems means copy, then delete. The source is unlinked only after the
      // copy has fully succeeded, so a failed copy leaves it in place.
      if (!CopyHostFile(kOp, lpExistingFileName, from->path, lpNewFileName, to->path, !replace)) return FALSE;
      if (unlink(from->path.c_str()) != 0)
        return FailErrno(errno, Subject(kOp, lpExistingFileName, from->path), from->path);
    } else {
      // The source was seen by lstat, so ENOENT most likely concerns the target's directory. The
      // target path is therefore passed for the parent check, while the text names the source.
      return FailErrno(error, Subject(kOp, lpExistingFileName, from->path), to->path);
    }
  }
  if ((dwFlags & MOVEFILE_WRITE_THROUGH) != 0) SyncDirectoryOf(to->path);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  constexpr const char* kOp = "DeleteFileA";
  auto mapped = Map(kOp, lpFileName);
  if (!mapped) return FALSE;
  const std::string& host = mapped->path;
  struct stat st {};
  // lstat makes a symbolic link count as itself, so the link is deleted and its target stays, even
  // if that is a directory.
  if (lstat(host.c_str(), &st) != 0) return FailErrno(errno, Subject(kOp, lpFileName, host), host);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, Subject(kOp, lpFileName, host), "the path is a directory");
  // A file held by a handle that shares both reading and writing carries no lock and can be
  // deleted; that handle goes on working on the unlinked file.
  if (S_ISREG(st.st_mode) && FileIsLockedByOthers(host)) return FailSharing(Subject(kOp, lpFileName, host));
  if (unlink(host.c_str()) != 0) return FailErrno(errno, Subject(kOp, lpFileName, host), host);
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
  constexpr const char* kOp = "CreateDirectoryA";
  auto mapped = Map(kOp, lpPathName);
  if (!mapped) return FALSE;
  if (mkdir(mapped->path.c_str(), 0777) != 0) {
    // EEXIST and ENOENT are handled before the general table because they need other results here:
    // the table would turn EEXIST into ERROR_FILE_EXISTS.
    const int error = errno;
    if (error == EEXIST)
      return Fail(ERROR_ALREADY_EXISTS, Subject(kOp, lpPathName, mapped->path), "the path exists already");
    if (error == ENOENT)
      return Fail(ERROR_PATH_NOT_FOUND, Subject(kOp, lpPathName, mapped->path), "the parent directory does not exist");
    return FailErrno(error, Subject(kOp, lpPathName, mapped->path), mapped->path);
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
  constexpr const char* kOp = "RemoveDirectoryA";
  auto mapped = Map(kOp, lpPathName);
  if (!mapped) return FALSE;
  if (rmdir(mapped->path.c_str()) != 0) {
    const int error = errno;
    // The table would give ERROR_PATH_NOT_FOUND for ENOTDIR; here it becomes ERROR_DIRECTORY. A
    // directory that still has entries goes through the table as ERROR_DIR_NOT_EMPTY.
    if (error == ENOTDIR)
      return Fail(ERROR_DIRECTORY, Subject(kOp, lpPathName, mapped->path), "the path is not a directory");
    return FailErrno(error, Subject(kOp, lpPathName, mapped->path), mapped->path);
  }
  return TRUE;
}

int SHCreateDirectoryExA(HWND /*hwnd*/, LPCSTR pszPath, const SECURITY_ATTRIBUTES* /*psa*/) {
  constexpr const char* kOp = "SHCreateDirectoryExA";
  auto mapped = Map(kOp, pszPath);
  if (!mapped) {
    // The result is the error code itself, and the last error is set to match. A null path keeps
    // ERROR_INVALID_PARAMETER, while other mapping failures become ERROR_BAD_PATHNAME with the
    // text Map has already stored.
    const DWORD code = GetLastError() == static_cast<DWORD>(ERROR_INVALID_PARAMETER) ? ERROR_INVALID_PARAMETER
                                                                                    : ERROR_BAD_PATHNAME;
    SetLastErrorWithText(code, LastErrorText());
    return static_cast<int>(code);
  }
  const std::string& host = mapped->path;
  const std::string subject = Subject(kOp, pszPath, host);
  auto fail = [&](DWORD code, const std::string& reason) {
    Fail(code, subject, reason);
    return static_cast<int>(code);
  };
  struct stat st {};
  if (stat(host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ALREADY_EXISTS, "the directory exists already");
    return fail(ERROR_FILE_EXISTS, "a file of that name is in the way");
  }
  // The root of the drive or share is never created; if it is missing, nothing below it is made
  // either.
  if (stat(mapped->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ERROR_PATH_NOT_FOUND, "the root directory of the drive or share, " + mapped->root + ", does not exist");
  // Create each missing level below the drive's root.
  std::size_t position = mapped->root == "/" ? 1 : mapped->root.size() + 1;
  // With root "/mnt/c" and host "/mnt/c/a/b", position starts at 7. The rounds create "/mnt/c/a"
  // and "/mnt/c/a/b", then position is 11, past the length of 10, and the loop ends.
  while (position <= host.size()) {
    std::size_t slash = host.find('/', position);
    if (slash == std::string::npos) slash = host.size();
    const std::string level = host.substr(0, slash);
    // A level ending in a slash comes from a doubled or trailing slash and names a directory
    // already handled. EEXIST is accepted because upper levels often exist or may be created by
    // another process meanwhile.
    if (!level.empty() && level.back() != '/' && mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      const DWORD code = Win32FromErrno(error, level);
      return fail(code, "cannot create " + level + ": " + std::strerror(error));
    }
    position = slash + 1;
  }
  // EEXIST above does not tell a directory from a file, so the end result is checked once more.
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ERROR_PATH_NOT_FOUND, "a file is in the way of a parent directory");
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  constexpr const char* kOp = "GetFileAttributesA";
  auto mapped = Map(kOp, lpFileName);
  if (!mapped) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (stat(mapped->path.c_str(), &st) != 0) {
    FailErrno(errno, Subject(kOp, lpFileName, mapped->path), mapped->path);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Returns one attribute, not a combination: a directory without write permission still reports
  // only FILE_ATTRIBUTE_DIRECTORY.
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Looks at the mode bits, not at what this user may do: 0444 is read-only, while 0644 owned by
  // someone else is normal. It matches the mode CreateFileA gives a new FILE_ATTRIBUTE_READONLY
  // file.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return FILE_ATTRIBUTE_READONLY;
  return FILE_ATTRIBUTE_NORMAL;
}

BOOL PathFileExistsA(LPCSTR pszPath) {
  // True for directories as well as files. On FALSE the last error from GetFileAttributesA tells
  // why.
  return GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  constexpr const char* kOp = "GetDiskFreeSpaceExA";
  // A null directory name means the file system of the current directory.
  std::string host = ".";
  if (lpDirectoryName != nullptr) {
    auto mapped = Map(kOp, lpDirectoryName);
    if (!mapped) return FALSE;
    host = mapped->path;
  }
  struct statvfs fs {};
  if (statvfs(host.c_str(), &fs) != 0) return FailErrno(errno, Subject(kOp, lpDirectoryName, host), host);
  // Block counts are in units of f_frsize; f_bsize steps in only where that is 0. With a unit of
  // 4096, 1000 blocks are 4096000 bytes.
  const ULONGLONG unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, so this figure can be lower than the
  // total free bytes taken from f_bfree.
  if (lpFreeBytesAvailableToCaller != nullptr) lpFreeBytesAvailableToCaller->QuadPart = unit * fs.f_bavail;
  if (lpTotalNumberOfBytes != nullptr) lpTotalNumberOfBytes->QuadPart = unit * fs.f_blocks;
  if (lpTotalNumberOfFreeBytes != nullptr) lpTotalNumberOfFreeBytes->QuadPart = unit * fs.f_bfree;
  return TRUE;
}
