// Named events between processes (the host's refresh event), on POSIX shared memory.
//
// Naming: the event name (case-sensitive, any bytes; a leading "Local\" is dropped, as Windows
// treats "Local\X" as "X") becomes the object "/quarvel-ev-<uid>-<encoded name>", where the
// encoding keeps A-Z, a-z, 0-9 and '_' and writes every other byte as %XX; names too long for a
// file name keep their first part and end in a 128-bit hash of the whole name. Different users
// therefore never share an event, and any name is valid. The object is one small file in
// /dev/shm holding the event's process-shared semaphore, its kind and the number of open handles
// in all processes; it is filled in under a private name and then linked to its own, so that
// making an event costs a handful of system calls and no process ever sees half of one.
//
// Semantics:
//   - The event is signalled while its semaphore's count is above 0. SetEvent raises the count to
//     1 when it is 0 (two SetEvents racing in different processes may leave 2, which still only
//     means "signalled"); ResetEvent takes the count to 0.
//   - WaitForSingleObject waits until the count is above 0 or the timeout passes. An auto-reset
//     event is reset by the wait that returns WAIT_OBJECT_0 (it takes the count down by one);
//     a manual-reset event stays signalled (the waiter puts the count back), for every waiter.
//     A signal is never lost; at worst, racing SetEvents on an auto-reset event wake two waits.
//   - CreateEventA of a name that exists opens the existing event (its kind and state unchanged)
//     and sets the last error to ERROR_ALREADY_EXISTS; otherwise the last error is ERROR_SUCCESS.
//   - OpenEventA fails with ERROR_FILE_NOT_FOUND when no handle of that name is open anywhere.
//   - The name is removed when the last handle in any process is closed, so the event ends
//     with its last handle as on Windows. A process that dies without closing leaves its count
//     behind, and the event then lives on (in /dev/shm) until removed by hand.
//   - A child made with fork() inherits the parent's handles; closing them in the child does not
//     count as closing the parent's.
//   - Handles from CreateEventA have EVENT_ALL_ACCESS; OpenEventA's handles have the access asked
//     for: SetEvent and ResetEvent need EVENT_MODIFY_STATE, WaitForSingleObject needs
//     SYNCHRONIZE (ERROR_ACCESS_DENIED otherwise).
//   - A null or empty name gives an unnamed event, local to the process.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/handle.h"
#include "platform/win32/win32_types.h"

inline constexpr DWORD EVENT_MODIFY_STATE = 0x00000002;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// Creates a named (or unnamed) event, or opens the existing one of that name (see above). Null
// on failure with the last error set (and its text, win32::LastErrorText).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when nobody holds that name, with
// ERROR_INVALID_PARAMETER for a null name. bInheritHandle is ignored.
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// WAIT_OBJECT_0 when the event is (or becomes) signalled within dwMilliseconds (INFINITE: no
// limit, 0: just test), WAIT_TIMEOUT otherwise; WAIT_FAILED with the last error set for a handle
// that is not an event.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

namespace win32 {

// The shared-memory object name of an event name, as described above ("/quarvel-ev-1000-ABC").
std::string EventSemaphoreName(std::string_view eventName);

}  // namespace win32
