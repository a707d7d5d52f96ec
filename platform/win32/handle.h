// HANDLE and HKEY: CloseHandle, and small owners that close them (win32::UniqueHandle,
// win32::UniqueHKey).
//
// A HANDLE of this substitute is an entry of a per-process handle table (files from CreateFileA,
// events from CreateEventA / OpenEventA); its value is never 0 nor INVALID_HANDLE_VALUE, and a
// closed handle's value is not handed out again, so a stale handle gives ERROR_INVALID_HANDLE.
// A child made with fork() inherits the table, like inherited handles on Windows.
#pragma once

#include <utility>

#include "platform/win32/registry.h"
#include "platform/win32/win32_types.h"

// Closes a file or event handle. FALSE with ERROR_INVALID_HANDLE for a value that is not an open
// handle. A file's lock is released (see files.h); a named event disappears when its last handle
// in any process is closed (see events.h).
BOOL CloseHandle(HANDLE hObject);

namespace win32 {

// Owns a HANDLE; empty when it holds null or INVALID_HANDLE_VALUE. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : _handle(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : _handle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return _handle; }
  bool valid() const { return _handle != nullptr && _handle != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership and returns the handle (the owner is empty afterwards).
  HANDLE release() { return std::exchange(_handle, nullptr); }

  // Closes the handle held (if any) and takes `handle`.
  void reset(HANDLE handle = nullptr) {
    HANDLE old = std::exchange(_handle, handle);
    if (old != nullptr && old != INVALID_HANDLE_VALUE) CloseHandle(old);
  }

  // Closes the handle held and returns the address to receive a new one (out parameters).
  HANDLE* put() {
    reset();
    return &_handle;
  }

 private:
  HANDLE _handle = nullptr;
};

// Owns an HKEY (closed with RegCloseKey); empty when null. Predefined keys (HKEY_CURRENT_USER)
// may be held too: closing them does nothing. Move-only.
class UniqueHKey {
 public:
  UniqueHKey() = default;
  explicit UniqueHKey(HKEY key) : _key(key) {}
  UniqueHKey(UniqueHKey&& other) noexcept : _key(other.release()) {}
  UniqueHKey& operator=(UniqueHKey&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHKey(const UniqueHKey&) = delete;
  UniqueHKey& operator=(const UniqueHKey&) = delete;
  ~UniqueHKey() { reset(); }

  HKEY get() const { return _key; }
  explicit operator bool() const { return _key != nullptr; }
  HKEY release() { return std::exchange(_key, nullptr); }
  void reset(HKEY key = nullptr) {
    HKEY old = std::exchange(_key, key);
    if (old != nullptr) RegCloseKey(old);
  }
  // Closes the key held and returns the address to receive a new one (RegOpenKeyExA's phkResult).
  PHKEY put() {
    reset();
    return &_key;
  }

 private:
  HKEY _key = nullptr;
};

}  // namespace win32
