// The current user's registry hive (HKEY_CURRENT_USER), kept in the SQLite database
// $QUARVEL_HOME/registry.db. Key and value names are case-insensitive; value types REG_SZ,
// REG_DWORD and REG_BINARY. Several processes may use the hive at once: every call is one
// transaction (or joins the one of a RegistryBatch, below), and a busy database is waited for.
// Calls return ERROR_SUCCESS or a Win32 error code (ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_MORE_DATA for a short buffer, ERROR_NO_MORE_ITEMS past the last subkey), with the
// semantics of the Win32 calls of the same names. Subkey paths use backslashes
// ("Software\\Quarvel\\Drives").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// lpData may be null to ask only for the type and size; REG_SZ sizes include the terminating NUL.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Enumerates subkey names in a stable (case-insensitive alphabetical) order; lpcchName is in
// characters, without the terminating NUL on return.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
// Enumerates the values of a key (name, type, data), in the same stable order.
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Deletes the subkey with all its subkeys and values; with a null or empty lpSubKey, deletes
// everything under hKey (its values and subkeys) and keeps hKey itself, as Win32 does.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegCloseKey(HKEY hKey);

// ---- Added with the implementation (platform/win32/registry.cpp). ----
//
// Implementation notes:
// - Names compare case-insensitively in ASCII (A-Z = a-z); other bytes compare exactly. A key or
//   value keeps the case it was created with. A subkey path may end with a backslash ("A\\B\\"
//   is "A\\B") but may not begin with one nor hold an empty component (ERROR_BAD_PATHNAME); a
//   component is at most 255 bytes, a value name at most 16383 (ERROR_INVALID_PARAMETER).
// - Access rights are checked on the handle: querying and enumerating values need
//   KEY_QUERY_VALUE, setting and deleting values KEY_SET_VALUE, enumerating subkeys
//   KEY_ENUMERATE_SUB_KEYS, creating a new subkey KEY_CREATE_SUB_KEY (ERROR_ACCESS_DENIED).
//   HKEY_CURRENT_USER has every right.
// - REG_SZ data is kept up to its first NUL; queries return it with one terminating NUL (the
//   size counts it). REG_DWORD data must be 4 bytes. Other types are kept as raw bytes.
// - A handle whose key was deleted (by any handle or process) gives ERROR_KEY_DELETED.
// - RegDeleteTreeA with a null or empty lpSubKey empties hKey and keeps it; on HKEY_CURRENT_USER
//   it empties the hive.
// - RegDeleteKeyA fails with ERROR_ACCESS_DENIED for a key that has subkeys, and with
//   ERROR_INVALID_PARAMETER for a null lpSubKey (an empty one deletes hKey itself).
// - An HKEY remembers the $QUARVEL_HOME of the hive it was opened in; HKEY_CURRENT_USER reads
//   $QUARVEL_HOME at each call. The database (and $QUARVEL_HOME, with drive_c) is created on
//   first use. Each thread keeps one SQLite connection per home (WAL journal, 10 s busy timeout,
//   busy transactions retried for up to a minute; then ERROR_BUSY). Connections are not carried
//   into a child made by fork(): the child opens its own.

// Counts and sizes of a key (lengths in characters without the terminating NUL). Any output may be
// null; the class is always empty and there is no security descriptor (size 0). Needs
// KEY_QUERY_VALUE.
LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      FILETIME* lpftLastWriteTime);

// ---- Whole-key reads and edits, each one transaction (used by the profile layer). ----
//
// They save the many calls (and transactions) of walking a key value by value. lpSubKey is a
// path under hKey as for RegOpenKeyExA (null or empty: hKey itself); with a path the key is
// opened as RegOpenKeyExA with KEY_ALL_ACCESS would open it, without one hKey needs
// KEY_QUERY_VALUE (and KEY_SET_VALUE to edit). Errors as for the calls they stand for
// (ERROR_FILE_NOT_FOUND for a missing key, ERROR_KEY_DELETED, ERROR_INVALID_HANDLE...).

namespace win32 {

struct RegistryBatchState;

// A value as RegEnumValueA gives it: REG_SZ data with its terminating NUL, REG_DWORD as 4
// little-endian bytes, other types as stored.
struct RegistryValue {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const RegistryValue&) const = default;
};

struct RegistrySubkey {
  std::string name;
  std::vector<RegistryValue> values;
  bool operator==(const RegistrySubkey&) const = default;
};

// One change of an edit: remove the value `name` (a missing one is no error), or set it as
// RegSetValueExA would.
struct RegistryChange {
  std::string name;
  bool remove = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The values of the key, in RegEnumValueA's order.
LONG RegReadValues(HKEY hKey, LPCSTR lpSubKey, std::vector<RegistryValue>* values);

// The subkeys of the key, in RegEnumKeyExA's order, each with its values in RegEnumValueA's
// order.
LONG RegReadSubkeys(HKEY hKey, LPCSTR lpSubKey, std::vector<RegistrySubkey>* subkeys);

// Reads the values of the key, passes them to `plan`, and makes the changes it returns, in its
// order, as one write transaction (no other writer comes between the read and the changes).
// Changes that would leave a value as it is (setting the type and data it holds, removing a value
// that is not there) are skipped; when nothing is left to change, nothing is written (the key's
// last write time stays). `plan` may be called more than once (when a busy database makes the
// transaction start again): it must only compute, from the values it is given.
// ERROR_INVALID_PARAMETER for a change with a name over 16383 bytes or REG_DWORD data that is not
// 4 bytes (then nothing is changed).
LONG RegEditValues(HKEY hKey, LPCSTR lpSubKey,
                   const std::function<std::vector<RegistryChange>(const std::vector<RegistryValue>&)>& plan);

// ---- Several calls as one transaction (used by the profile layer). ----
//
// While a RegistryBatch lives, the registry calls its thread makes on the hive of the
// $QUARVEL_HOME it was made in run inside one transaction of that hive, instead of one
// transaction each: a run of calls then costs one lock, one snapshot and one append to the
// log. Each call keeps its own outcome: a write call that fails is undone alone (a savepoint
// each), the calls before and after it stay. Other processes and threads see the batch's
// changes together, at Commit(); a write batch holds the hive's write lock from its start, so
// no other writer comes between its calls (and other writers wait for it: keep batches short,
// never around waiting for another thread or process). A read batch sees the hive as it was
// at its start.
//
// Calls on handles of another hive, calls of other threads, and every call once the batch is
// committed run alone, as without a batch. A write call made in a read batch first ends the
// batch (its snapshot is let go), then runs alone, as do the batch's later calls. A batch made
// while another one is active on the thread joins it (a write batch inside a read one ends the
// outer one, as a write call does). A batch that cannot begin (busy for a minute, a database
// that cannot be opened) leaves every call to run alone, and then reports no error itself.
// A child made by fork() while a batch is active runs its calls alone (on a connection of its
// own); the parent's batch goes on.
class RegistryBatch {
 public:
  enum class Kind { kRead, kWrite };

  explicit RegistryBatch(Kind kind);
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;
  // Commits when Commit() was not called (its error is then lost).
  ~RegistryBatch();

  // Ends the batch's transaction. ERROR_SUCCESS when every change made in it is committed (or
  // the batch joined another, or never began); else the Win32 error of the commit, or of the
  // failure that lost the transaction midway (SQLite rolls a transaction back on some I/O
  // errors), and then no change made in the transaction stays (calls made after such a loss ran
  // alone and keep theirs). A read batch reports no error. Later calls of the thread run alone.
  // Idempotent: a second call returns the first result.
  LONG Commit();

 private:
  RegistryBatchState* _state = nullptr;  // null when the batch joined another one or never began
  bool _committed = false;
  LONG _result = ERROR_SUCCESS;
};

}  // namespace win32
