#include "platform/win32/events.h"

#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/win32/handle_table.h"
#include "platform/win32/last_error.h"

namespace win32 {

namespace {

// Longest encoded name kept whole; longer ones are cut and hashed (a file name has at most 255
// bytes).
constexpr std::size_t kMaxEncoded = 180;
// Where POSIX shared memory lives on Linux; an event's object is a file there.
constexpr const char* kSharedMemoryDirectory = "/dev/shm";

std::uint64_t Fnv1a(std::string_view text, std::uint64_t seed) {
  std::uint64_t hash = seed;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string_view WithoutLocalPrefix(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  return name;
}

// The shared part of a named event: one small file in shared memory that every process holding
// the event maps. It is filled in before it gets its name, so a process that finds the name
// finds it whole.
struct SharedEvent {
  sem_t state;                          // signalled while above 0 (shared between processes)
  std::int32_t manual;                  // 1 for a manual-reset event, else 0
  std::atomic<std::int32_t> handles;    // open handles in all processes
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

// Maps the event file open as `fd` (its size checked); null with errno set on failure.
SharedEvent* MapShared(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < static_cast<off_t>(sizeof(SharedEvent))) {
    errno = EINVAL;  // not an event of ours
    return nullptr;
  }
  void* address = mmap(nullptr, sizeof(SharedEvent), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<SharedEvent*>(address);
}

class EventObject final : public detail::KernelObject {
 public:
  ~EventObject() override {
    if (_anonymous) {
      sem_destroy(&_local);
      return;
    }
    if (_shared == nullptr) return;
    // A child made with fork() shares the parent's count: its closing does not count.
    if (getpid() == _pid && _shared->handles.fetch_sub(1) == 1) unlink(_path.c_str());
    munmap(_shared, sizeof(SharedEvent));
  }

  // An unnamed event, local to the process.
  static std::shared_ptr<EventObject> Anonymous(bool manual, bool initial) {
    auto event = std::shared_ptr<EventObject>(new EventObject);
    event->_anonymous = true;
    event->_manual = manual;
    event->_access = EVENT_ALL_ACCESS;
    if (sem_init(&event->_local, 0, initial ? 1 : 0) != 0) return nullptr;
    event->_state = &event->_local;
    return event;
  }

  // Opens the named event `name` (its object name), creating it when `create`; *created says
  // which happened. Null with errno set on failure (ENOENT: no such event).
  static std::shared_ptr<EventObject> Named(const std::string& name, bool create, bool manual, bool initial,
                                            DWORD access, bool* created) {
    auto event = std::shared_ptr<EventObject>(new EventObject);
    event->_path = std::string(kSharedMemoryDirectory) + name;
    event->_access = access;
    *created = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (create) {
        const int made = event->CreateShared(manual, initial);
        if (made > 0) {
          *created = true;
          break;
        }
        if (made < 0) return nullptr;
      }
      // The name exists (or, when only opening, may exist): join the event that holds it.
      const int fd = open(event->_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed meanwhile: try to create it again
        return nullptr;
      }
      SharedEvent* shared = MapShared(fd);
      const int error = errno;
      close(fd);
      if (shared == nullptr) {
        errno = error;
        return nullptr;
      }
      if (shared->handles.fetch_add(1) > 0) {
        event->_shared = shared;
        break;
      }
      // Its last handle was closed just now and its name is about to go: not this one.
      shared->handles.fetch_sub(1);
      munmap(shared, sizeof(SharedEvent));
      if (!create) {
        errno = ENOENT;
        return nullptr;
      }
      sched_yield();
    }
    if (event->_shared == nullptr) {
      errno = ENOENT;
      return nullptr;
    }
    event->_manual = event->_shared->manual != 0;
    event->_state = &event->_shared->state;
    return event;
  }

  bool Allows(DWORD right) const { return (_access & right) == right; }

  void Set() {
    int value = 0;
    if (sem_getvalue(_state, &value) == 0 && value > 0) return;
    sem_post(_state);
  }

  void Reset() {
    while (sem_trywait(_state) == 0) {
    }
  }

  DWORD Wait(DWORD milliseconds) {
    int rc;
    if (milliseconds == 0) {
      rc = sem_trywait(_state);
    } else if (milliseconds == INFINITE) {
      do rc = sem_wait(_state);
      while (rc != 0 && errno == EINTR);
    } else {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      do rc = sem_clockwait(_state, CLOCK_MONOTONIC, &deadline);
      while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
      if (errno == ETIMEDOUT || errno == EAGAIN) return WAIT_TIMEOUT;
      SetLastErrorWithText(ERROR_INVALID_HANDLE, std::string("WaitForSingleObject: ") + std::strerror(errno));
      return WAIT_FAILED;
    }
    if (_manual) sem_post(_state);
    return WAIT_OBJECT_0;
  }

 private:
  EventObject() = default;

  // Makes a new event file under a private name, fills it in, then gives it the event's name
  // (link fails when the name exists). 1 when this call made the event, 0 when the name exists,
  // -1 with errno set on failure.
  int CreateShared(bool manual, bool initial) {
    // Unique while this object lives: no other process has this process's id, and no other
    // object of this process has this address.
    const std::string temporary = std::string(kSharedMemoryDirectory) + "/.quarvel-ev-new-" +
                                  std::to_string(getpid()) + "-" +
                                  std::to_string(reinterpret_cast<std::uintptr_t>(this));
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    SharedEvent* shared = nullptr;
    int result = -1;
    if (ftruncate(fd, sizeof(SharedEvent)) == 0) shared = MapShared(fd);
    if (shared != nullptr) {
      if (sem_init(&shared->state, 1, initial ? 1 : 0) == 0) {
        shared->manual = manual ? 1 : 0;
        shared->handles.store(1);
        if (link(temporary.c_str(), _path.c_str()) == 0) {
          result = 1;
        } else if (errno == EEXIST) {
          result = 0;
        }
      }
    }
    const int error = errno;
    unlink(temporary.c_str());
    close(fd);
    if (result == 1) {
      _shared = shared;
      return 1;
    }
    if (shared != nullptr) munmap(shared, sizeof(SharedEvent));
    errno = error;
    return result;
  }

  std::string _path;  // the event's file in shared memory
  bool _anonymous = false;
  bool _manual = false;
  DWORD _access = 0;
  pid_t _pid = getpid();
  sem_t _local{};
  sem_t* _state = nullptr;
  SharedEvent* _shared = nullptr;
};

std::string Describe(const char* op, LPCSTR name) {
  return std::string(op) + " '" + (name != nullptr ? name : "(null)") + "'";
}

HANDLE FailEvent(DWORD code, const std::string& text) {
  SetLastErrorWithText(code, text);
  return nullptr;
}

DWORD Win32FromSemErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EINVAL:
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

std::shared_ptr<EventObject> LookupEvent(HANDLE handle, const char* op) {
  auto event = detail::LookupHandleAs<EventObject>(handle);
  if (!event) SetLastErrorWithText(ERROR_INVALID_HANDLE, std::string(op) + ": the handle is not an open event");
  return event;
}

}  // namespace

std::string EventSemaphoreName(std::string_view eventName) {
  const std::string_view name = WithoutLocalPrefix(eventName);
  std::string encoded;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      encoded += hex;
    }
  }
  if (encoded.size() > kMaxEncoded) {
    char hash[40];
    std::snprintf(hash, sizeof hash, "~%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(name, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(Fnv1a(name, 0x84222325cbf29ce4ULL)));
    encoded.resize(kMaxEncoded - 40);
    while (!encoded.empty() && encoded.back() == '%') encoded.pop_back();
    if (encoded.size() >= 2 && encoded[encoded.size() - 2] == '%') encoded.resize(encoded.size() - 2);
    encoded += hash;
  }
  return "/quarvel-ev-" + std::to_string(getuid()) + "-" + encoded;
}

}  // namespace win32

using namespace win32;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  if (lpName == nullptr || *lpName == '\0') {
    auto event = EventObject::Anonymous(bManualReset != FALSE, bInitialState != FALSE);
    if (!event) return FailEvent(ERROR_NOT_ENOUGH_MEMORY, "CreateEventA: cannot make an unnamed event");
    HANDLE handle = detail::InsertHandle(std::move(event));
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  bool created = false;
  auto event = EventObject::Named(EventSemaphoreName(lpName), true, bManualReset != FALSE, bInitialState != FALSE,
                                  EVENT_ALL_ACCESS, &created);
  if (!event) {
    const int error = errno;
    const DWORD code = Win32FromSemErrno(error);
    return FailEvent(code, Describe("CreateEventA", lpName) + ": " + SystemErrorText(code) + " (" +
                               std::strerror(error) + ")");
  }
  HANDLE handle = detail::InsertHandle(std::move(event));
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL /*bInheritHandle*/, LPCSTR lpName) {
  if (lpName == nullptr) return FailEvent(ERROR_INVALID_PARAMETER, "OpenEventA: no name given");
  if (*lpName == '\0') return FailEvent(ERROR_FILE_NOT_FOUND, "OpenEventA '': no event has an empty name");
  bool created = false;
  auto event = EventObject::Named(EventSemaphoreName(lpName), false, false, false, dwDesiredAccess, &created);
  if (!event) {
    const int error = errno;
    const DWORD code = Win32FromSemErrno(error);
    if (code == static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
      return FailEvent(code, Describe("OpenEventA", lpName) + ": no event of that name exists");
    return FailEvent(code, Describe("OpenEventA", lpName) + ": " + SystemErrorText(code) + " (" +
                               std::strerror(error) + ")");
  }
  return detail::InsertHandle(std::move(event));
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = LookupEvent(hEvent, "SetEvent");
  if (!event) return FALSE;
  if (!event->Allows(EVENT_MODIFY_STATE)) {
    SetLastErrorWithText(ERROR_ACCESS_DENIED, "SetEvent: the handle lacks EVENT_MODIFY_STATE");
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = LookupEvent(hEvent, "ResetEvent");
  if (!event) return FALSE;
  if (!event->Allows(EVENT_MODIFY_STATE)) {
    SetLastErrorWithText(ERROR_ACCESS_DENIED, "ResetEvent: the handle lacks EVENT_MODIFY_STATE");
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto event = LookupEvent(hHandle, "WaitForSingleObject");
  if (!event) return WAIT_FAILED;
  if (!event->Allows(SYNCHRONIZE)) {
    SetLastErrorWithText(ERROR_ACCESS_DENIED, "WaitForSingleObject: the handle lacks SYNCHRONIZE");
    return WAIT_FAILED;
  }
  return event->Wait(dwMilliseconds);
}
