#include "platform/win32/events.h"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/win32/handle_table.h"
#include "platform/win32/last_error.h"

namespace win32 {

namespace {

constexpr int kMarkerAuto = 1;
constexpr int kMarkerManual = 2;
// Longest encoded name kept whole; longer ones are cut and hashed (a semaphore name has at most
// 251 bytes after its slash, and the companions add two).
constexpr std::size_t kMaxEncoded = 180;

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

class EventObject final : public detail::KernelObject {
 public:
  ~EventObject() override {
    if (_anonymous) {
      sem_destroy(&_local);
      return;
    }
    if (_count != SEM_FAILED && getpid() == _pid) {
      int remaining = 1;
      if (sem_trywait(_count) == 0 && sem_getvalue(_count, &remaining) == 0 && remaining == 0) {
        sem_unlink(_name.c_str());
        sem_unlink((_name + ".t").c_str());
        sem_unlink((_name + ".n").c_str());
      }
    }
    if (_state != SEM_FAILED) sem_close(_state);
    if (_marker != SEM_FAILED) sem_close(_marker);
    if (_count != SEM_FAILED) sem_close(_count);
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

  // Opens the named event `name` (the semaphore name), creating it when `create`; *created says
  // which happened. Null with errno set on failure (ENOENT: no such event).
  static std::shared_ptr<EventObject> Named(const std::string& name, bool create, bool manual, bool initial,
                                            DWORD access, bool* created) {
    auto event = std::shared_ptr<EventObject>(new EventObject);
    event->_name = name;
    event->_access = access;
    const std::string marker = name + ".t";
    const std::string count = name + ".n";
    for (int attempt = 0; attempt < 50; ++attempt) {
      *created = false;
      if (create) {
        event->_state = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, initial ? 1U : 0U);
        if (event->_state != SEM_FAILED) {
          *created = true;
          // Leftovers of an earlier event of this name (a crashed holder) are replaced.
          sem_unlink(marker.c_str());
          sem_unlink(count.c_str());
          event->_marker = sem_open(marker.c_str(), O_CREAT, 0600, manual ? kMarkerManual : kMarkerAuto);
          event->_count = sem_open(count.c_str(), O_CREAT, 0600, 0U);
          if (event->_marker == SEM_FAILED || event->_count == SEM_FAILED) {
            const int error = errno;
            sem_unlink(name.c_str());
            errno = error;
            return nullptr;
          }
          break;
        }
        if (errno != EEXIST) return nullptr;
      }
      event->_state = sem_open(name.c_str(), 0);
      if (event->_state == SEM_FAILED) {
        if (errno == ENOENT && create) continue;  // removed meanwhile: try to create it again
        return nullptr;
      }
      // The creator makes the companions just after the state: wait a moment for them.
      for (int wait = 0; wait < 100 && (event->_marker == SEM_FAILED || event->_count == SEM_FAILED); ++wait) {
        if (event->_marker == SEM_FAILED) event->_marker = sem_open(marker.c_str(), 0);
        if (event->_count == SEM_FAILED) event->_count = sem_open(count.c_str(), 0);
        if (event->_marker == SEM_FAILED || event->_count == SEM_FAILED)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (event->_marker == SEM_FAILED || event->_count == SEM_FAILED) {
        errno = ENOENT;
        return nullptr;
      }
      break;
    }
    if (event->_state == SEM_FAILED) {
      errno = ENOENT;
      return nullptr;
    }
    int kind = kMarkerAuto;
    sem_getvalue(event->_marker, &kind);
    event->_manual = kind == kMarkerManual;
    sem_post(event->_count);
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

  std::string _name;
  bool _anonymous = false;
  bool _manual = false;
  DWORD _access = 0;
  pid_t _pid = getpid();
  sem_t _local{};
  sem_t* _state = SEM_FAILED;
  sem_t* _marker = SEM_FAILED;
  sem_t* _count = SEM_FAILED;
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
