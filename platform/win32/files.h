// Files and directories by Windows path text (see paths.h for how text maps to host paths):
// CreateFileA and the calls on its handles, copy, move, delete, directories, attributes and free
// disk space, with the Win32 names, signatures and error codes.
//
// Failures return the Win32 failure value (FALSE, INVALID_HANDLE_VALUE, ...) and set the calling
// thread's last error (GetLastError) and a text naming the call and the path involved
// (win32::LastErrorText, last_error.h), e.g. "CreateFileA 'C:\a.pst' (/home/me/.local/share/
// quarvel/drive_c/a.pst): the file is in use by another process (sharing violation)".
// Text that maps to no host path fails like a missing path (ERROR_PATH_NOT_FOUND, see paths.h).
//
// LOCKING PROTOCOL (shared with the PST library's file code, which uses the same scheme): share
// modes are open-file-description locks, fcntl(F_OFD_SETLK) on the whole file, non-blocking,
// held until the handle is closed. They therefore work between processes and also between two
// handles of one process, as Windows share modes do.
//   - CreateFileA without FILE_SHARE_READ (share mode 0: "without sharing"), or with write access
//     and without FILE_SHARE_WRITE, takes F_WRLCK (exclusive).
//   - CreateFileA for reading only with FILE_SHARE_READ but not FILE_SHARE_WRITE takes F_RDLCK
//     (shared with other readers).
//   - CreateFileA with FILE_SHARE_READ | FILE_SHARE_WRITE takes no lock, but still fails when
//     another holder's lock excludes it: reading is refused by an F_WRLCK, writing by any lock.
//   - A PST file opened by the PST store provider holds F_RDLCK while opened for reading and
//     F_WRLCK while opened for writing.
//   Failing to get the lock gives ERROR_SHARING_VIOLATION and a text saying that the file is in
//   use by another process. An exclusive lock needs a descriptor open for writing: a handle asked
//   for reading only without sharing opens the host file read-write underneath (the handle still
//   refuses WriteFile). When the file is not writable at all, it fails if anyone holds a lock on
//   the file and otherwise holds F_RDLCK (so later shared readers are not kept out).
//   CopyFileA reads its source under F_RDLCK and writes its target under F_WRLCK; MoveFileA(Ex)
//   and DeleteFileA refuse (ERROR_SHARING_VIOLATION) a file that someone holds locked.
//   On file systems without OFD locks, files open without locks.
#pragma once

#include <optional>
#include <string_view>

#include "platform/win32/handle.h"
#include "platform/win32/win32_types.h"

// dwDesiredAccess of CreateFileA.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;  // read and write here

// dwShareMode of CreateFileA.
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;  // accepted, no effect

// dwCreationDisposition of CreateFileA.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes (GetFileAttributesA; dwFlagsAndAttributes of CreateFileA).
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// Flags of dwFlagsAndAttributes: FILE_FLAG_WRITE_THROUGH opens the host file O_DSYNC; other
// flags are accepted and ignored.
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

// SetFilePointer / SetFilePointerEx.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// MoveFileExA.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

// Overlapped I/O is not supported: pass null (a non-null OVERLAPPED gives ERROR_INVALID_PARAMETER).
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Opens or creates a file (not a directory: ERROR_ACCESS_DENIED). dwShareMode takes the locks of
// the LOCKING PROTOCOL above. On success with OPEN_ALWAYS or CREATE_ALWAYS the last error is
// ERROR_ALREADY_EXISTS when the file existed, else ERROR_SUCCESS. CREATE_ALWAYS and
// TRUNCATE_EXISTING truncate only once the lock is held. lpSecurityAttributes and hTemplateFile
// are ignored; FILE_ATTRIBUTE_READONLY on creation makes the new file read-only.
// Fails with INVALID_HANDLE_VALUE: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS
// (CREATE_NEW), ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_PARAMETER, ...
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads up to nNumberOfBytesToRead bytes at the file pointer; fewer only at the end of the file
// (then TRUE with the count read, 0 at the end). ERROR_ACCESS_DENIED without GENERIC_READ.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
// Writes all nNumberOfBytesToWrite bytes at the file pointer. ERROR_ACCESS_DENIED without
// GENERIC_WRITE; ERROR_DISK_FULL when the disk is full.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// Moves the file pointer (FILE_BEGIN, FILE_CURRENT, FILE_END) and returns the low 32 bits of the
// new position (the high 32 bits into *lpDistanceToMoveHigh when given; the distance is then
// 64-bit). INVALID_SET_FILE_POINTER on failure: ERROR_NEGATIVE_SEEK, or ERROR_INVALID_PARAMETER
// when lpDistanceToMoveHigh is null and the position would not fit in 32 bits. The last error is
// ERROR_SUCCESS after a success, so that a position of 0xFFFFFFFF can be told from a failure.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
// Sets the file's length to the file pointer (needs GENERIC_WRITE).
BOOL SetEndOfFile(HANDLE hFile);
// The file's length: low 32 bits returned, high into *lpFileSizeHigh when given. INVALID_FILE_SIZE
// on failure (last error not ERROR_SUCCESS); after a success the last error is ERROR_SUCCESS.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// fsync. ERROR_ACCESS_DENIED without GENERIC_WRITE.
BOOL FlushFileBuffers(HANDLE hFile);

// Copies a file's bytes, permission bits and modification time. With bFailIfExists an existing
// target fails with ERROR_FILE_EXISTS (never overwritten); without it the target is replaced
// (ERROR_ACCESS_DENIED when it is read-only or a directory). A partly written new target is
// removed again on failure. Copying a file onto itself fails with ERROR_SHARING_VIOLATION.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// Renames a file or directory; an existing target fails with ERROR_ALREADY_EXISTS. A file is
// copied and its source deleted when the target is on another file system (a directory then
// fails with ERROR_NOT_SAME_DEVICE). Same as MoveFileExA(..., MOVEFILE_COPY_ALLOWED).
BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
// MOVEFILE_REPLACE_EXISTING replaces an existing target file (not a directory);
// MOVEFILE_COPY_ALLOWED allows the copy across file systems; MOVEFILE_WRITE_THROUGH syncs the
// target's directory before returning.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
// Deletes a file. ERROR_ACCESS_DENIED for a directory; ERROR_SHARING_VIOLATION while another
// handle or process holds the file locked (see the LOCKING PROTOCOL).
BOOL DeleteFileA(LPCSTR lpFileName);
// Creates one directory: ERROR_ALREADY_EXISTS when something exists at the path,
// ERROR_PATH_NOT_FOUND when its parent does not exist.
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Removes an empty directory (ERROR_DIR_NOT_EMPTY otherwise).
BOOL RemoveDirectoryA(LPCSTR lpPathName);
// Creates a directory with all its missing parents (shell32's SHCreateDirectoryExA; hwnd and psa
// are ignored). Returns ERROR_SUCCESS; ERROR_ALREADY_EXISTS when the directory exists already;
// ERROR_FILE_EXISTS when a file is in the way; ERROR_BAD_PATHNAME for text that maps nowhere;
// ERROR_PATH_NOT_FOUND when the root of a mapped drive or share does not exist; other codes
// from the host. The last error is set to the same code.
int SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath, const SECURITY_ATTRIBUTES* psa);
// FILE_ATTRIBUTE_DIRECTORY for a directory; FILE_ATTRIBUTE_READONLY for a file nobody may write
// (no write permission bits), else FILE_ATTRIBUTE_NORMAL. INVALID_FILE_ATTRIBUTES when the path
// does not exist (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
DWORD GetFileAttributesA(LPCSTR lpFileName);
// TRUE when a file or directory exists at the path (shlwapi's PathFileExistsA).
BOOL PathFileExistsA(LPCSTR pszPath);
// Free and total space of the file system holding lpDirectoryName (an existing directory or
// file; null: the current directory), from statvfs: bytes free for the calling user
// (f_bavail), total bytes, bytes free in all. Each output may be null.
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);

namespace win32 {

// True when `windowsPath` names an existing regular file (what .NET's File.Exists answers).
bool FileExists(std::string_view windowsPath);
// True when `windowsPath` names an existing directory.
bool DirectoryExists(std::string_view windowsPath);
// The length in bytes of an existing file; nullopt (and the last error set) otherwise.
std::optional<ULONGLONG> FileLength(std::string_view windowsPath);
// Creates a directory with all missing parents; TRUE also when the directory exists already.
// FALSE with the last error (and its text) set otherwise.
BOOL CreateDirectoryWithParents(LPCSTR windowsPath);
// The host file descriptor of a file handle from CreateFileA (owned by the handle), or -1.
int FileDescriptor(HANDLE hFile);
// True when another open file (of this or another process) holds a lock on the file that
// `windowsPath` names, as a PST file open for reading or writing does; false when it does not
// or cannot be told.
bool FileInUse(std::string_view windowsPath);

}  // namespace win32
