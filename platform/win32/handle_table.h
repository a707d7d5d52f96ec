// Internal to platform/win32: the per-process table behind HANDLE values.
#pragma once

#include <memory>

#include "platform/win32/win32_types.h"

namespace win32::detail {

// An object a HANDLE refers to. Its destructor releases what it holds; it runs when the handle is
// closed and no call that is using the object is still running.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;
};

// Enters `object` into the table and returns its new handle value.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object of an open handle, or null.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object of an open handle when it is a T, or null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Takes a handle out of the table and returns its object (null when it was not open).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

}  // namespace win32::detail
