// Value conventions of the folder-marking properties, as the engine reads them.
//
// PT_LONG flags (PR_HOLLIN, PR_HOLLIN_EXCLUDEATT, PR_HOLLIN_ADDINFO): 1 is set, 0 is clear,
// any other stored value is unusable. PT_BOOLEAN flags (PR_HOLLIN_INCLUDESUB,
// PR_HOLLIN_NOBACKUP): any nonzero 16-bit value is true. Absent always means clear.
#pragma once

#include <optional>
#include <span>

#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

// Width of one entry of PR_HOLLIN_FOLDERSEID: a folder's PR_ENTRYID in a PST store.
inline constexpr ULONG kListedFolderIdSize = 24;

// The value of a PT_LONG flag: true for 1, false for 0, nothing for any other value.
std::optional<bool> LongFlagValue(const SPropValue& value);
// The value of a PT_BOOLEAN flag: its 16-bit value is nonzero.
bool BooleanFlagValue(const SPropValue& value);
// Number of folders that a PR_HOLLIN_FOLDERSEID value of `byteCount` bytes lists: whole
// 24-byte entries only.
ULONG ListedFolderCount(ULONG byteCount);

}  // namespace QuarvelBackup
