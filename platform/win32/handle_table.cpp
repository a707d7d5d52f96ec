/*
 * Maps HANDLE numbers to shared KernelObject instances. InsertHandle stores an object under a
 * fresh number, LookupHandle hands out a further reference, and RemoveHandle passes the table's
 * own reference to the caller, all under one mutex. CloseHandle removes the entry and then drops
 * that reference, so an object still used by a running call outlives its handle.
 */
#include "platform/win32/handle_table.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32/handle.h"

namespace win32::detail {

namespace {

struct Table {
  std::mutex mutex;
  std::uintptr_t next = 0x1000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

// Never destroyed: handles may still be closed from static destructors elsewhere.
Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t value = table.next;
  // Counting up in fours (0x1000, 0x1004, 0x1008) keeps a stale value from naming a newer object.
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.objects.end()) return nullptr;
  // Moving the pointer out first means the erase can't run the object's destructor while the mutex
  // is held.
  std::shared_ptr<KernelObject> object = std::move(it->second);
  table.objects.erase(it);
  return object;
}

}  // namespace win32::detail

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<win32::detail::KernelObject> object = win32::detail::RemoveHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object.reset();  // the object's destructor closes what it holds (outside the table's lock)
  return TRUE;
}
