/*
 * Keeps one error code and one optional text per thread, and turns codes into English messages.
 * Both setters change the two fields together, so the text of one failure can't be paired with the
 * code of a later one. LastErrorText prefers the stored text and otherwise falls back on
 * SystemErrorText, which depends on nothing but the code.
 */
#include "platform/win32/last_error.h"

#include <utility>

namespace {

struct LastError {
  DWORD code = 0;
  std::string text;  // empty: no text of our own for `code`
};

// A thread starts with code 0 and no text, and needs no lock to use its own copy. A failure on one
// thread is invisible to the others, so the error has to be read on the thread that made the
// failing call.
thread_local LastError t_last_error;

}  // namespace

DWORD GetLastError() { return t_last_error.code; }

void SetLastError(DWORD error) {
  t_last_error.code = error;
  // Setting the same code again also drops the text. Code that saves an error with GetLastError
  // and puts it back with SetLastError therefore keeps the code but gets the general system
  // message from then on.
  t_last_error.text.clear();
}

namespace win32 {

void SetLastErrorWithText(DWORD code, std::string text) {
  t_last_error.code = code;
  // An empty text counts as none, and LastErrorText then gives the system message for the code.
  t_last_error.text = std::move(text);
}

std::string LastErrorText() {
  if (!t_last_error.text.empty()) return t_last_error.text;
  return SystemErrorText(t_last_error.code);
}

std::string SystemErrorText(DWORD code) {
  // The cast serves only the comparison with the case labels. The default branch prints the
  // unsigned value, so 0xFFFFFFFF reads "Error 4294967295" and not "Error -1".
  switch (static_cast<LONG>(code)) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_ACCESS: return "The access code is invalid.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_NEGATIVE_SEEK:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return "Error " + std::to_string(code);
  }
}

}  // namespace win32
