// The calling thread's last error: the Win32 code (GetLastError / SetLastError, declared in
// win32_types.h) and, after a failed call of this substitute, a text that names the operation and
// the path or name involved ("CreateFileA 'C:\a.pst' (/home/me/.local/share/quarvel/drive_c/a.pst):
// the file is in use by another process").
#pragma once

#include <string>

#include "platform/win32/win32_types.h"

namespace win32 {

// The text of the calling thread's last error: the text the failing call left when it is still
// the last error, otherwise the system text of GetLastError() (SystemErrorText).
// SetLastError() forgets the text of an earlier failure.
std::string LastErrorText();

// The system's message for a Win32 error code, as FormatMessage gives it in English without the
// trailing line break ("The system cannot find the file specified."); "Error N" for codes
// without a text here.
std::string SystemErrorText(DWORD code);

// Sets the last error to `code` with `text` (used by the substitute's calls when they fail).
void SetLastErrorWithText(DWORD code, std::string text);

}  // namespace win32
