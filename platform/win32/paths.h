// Windows path text on the host file system, as a Windows compatibility layer maps it.
//
//   Z:\home\me\a.pst         -> /home/me/a.pst           (Z: is the host root)
//   C:\TAVMAPI.txt           -> $QUARVEL_HOME/drive_c/TAVMAPI.txt
//   D:\Save\x.pst            -> <dir>/Save/x.pst         when the registry maps "D:" to <dir>
//   \\server\share\dir\x.pst -> <dir>/dir/x.pst          when the registry maps "\\server\share"
//
// Mappings of other drives and of UNC roots are REG_SZ values of HKEY_CURRENT_USER\kDrivesKey,
// named "D:" or "\\server\share", holding an absolute host directory. Drive letters, server and
// share names are case-insensitive; the rest of the path is case-sensitive. Both '\' and '/'
// separate; doubled separators count as one; "." is dropped and ".." goes up one level but never
// above the root of the drive or share. "C:foo" (drive-relative) counts from the drive's root.
//
// Text that maps nowhere is a path that does not exist, never a path somewhere else: relative
// text ("a\b"), rooted text without a drive ("\a"), an unmapped drive or share, "\\server"
// without a share, device and long-path forms ("\\?\...", "\\.\..."), and components with
// characters Windows forbids in names (control characters, < > : " | ? *).
//
// Symbolic links on the host are followed as the host does; a mapping is not a security boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/win32_types.h"

namespace win32 {

// The registry key (under HKEY_CURRENT_USER) holding the mappings of drives and UNC roots.
inline constexpr const char* kDrivesKey = "Software\\Quarvel\\Drives";

// The host path of Windows path text, or nullopt when it maps nowhere. A trailing separator is
// kept ("C:\dir\" gives ".../drive_c/dir/"). Mapping a C: path creates $QUARVEL_HOME/drive_c
// when it is missing (drive C: always exists).
std::optional<std::string> HostPathFromWindows(std::string_view windowsPath);

// As above; when the text maps nowhere, *error (if not null) receives the Win32 code a file call
// gives for it: ERROR_INVALID_NAME for forbidden characters or empty text, ERROR_BAD_PATHNAME for
// a UNC text without a share, ERROR_PATH_NOT_FOUND otherwise.
std::optional<std::string> HostPathFromWindows(std::string_view windowsPath, LONG* error);

// The Windows text of a host path in the Z: form: "/home/me/a.pst" gives "Z:\home\me\a.pst",
// "/" gives "Z:\". A relative path is taken from the current directory; "." and ".." are resolved
// lexically. Nullopt for empty text and for host names that Windows text cannot carry
// (a backslash or another character forbidden in Windows names).
std::optional<std::string> WindowsPathFromHost(std::string_view hostPath);

// The canonical form of a mapping root: "d:", "D:\" give "D:"; "//Server/Share/" gives
// "\\Server\Share". Nullopt for anything else (including "\\server" without a share).
std::optional<std::string> NormalizeDriveRoot(std::string_view root);

// Maps a drive letter other than C: and Z: ("D:") or a UNC root ("\\server\share") to an
// absolute host directory (which need not exist yet). Returns ERROR_SUCCESS, or
// ERROR_INVALID_PARAMETER for a root that is not one of those forms, for C: and Z: (fixed), or for
// a relative directory; else the registry's error.
LONG SetDriveMapping(std::string_view root, std::string_view hostDirectory);

// Removes the mapping of `root`. ERROR_FILE_NOT_FOUND when there is none.
LONG RemoveDriveMapping(std::string_view root);

// The mappings held in the registry: (root as stored, host directory), in the registry's order.
std::vector<std::pair<std::string, std::string>> DriveMappings();

}  // namespace win32
