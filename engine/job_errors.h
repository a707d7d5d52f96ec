// The errors the engine raises to its host, one class per kind of failure. Each class derives
// directly from std::runtime_error and carries one text, the message the host receives (and, for
// an error of one source, the comment of that source's log record). Every class is public so
// that a host can tell them apart.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/win32/win32_types.h"

namespace QuarvelBackup {

// Declares an error class whose only constructors are those of std::runtime_error.
#define QUARVEL_JOB_ERROR(Name)               \
  class Name : public std::runtime_error {    \
   public:                                    \
    using std::runtime_error::runtime_error;  \
  }

// Raised by every stop checkpoint and by StopRunningJob when no job runs.
class HaltJobException : public std::runtime_error {
 public:
  static constexpr const char* kText = "The backup has been stopped";
  HaltJobException() : std::runtime_error(kText) {}
  using std::runtime_error::runtime_error;
};

QUARVEL_JOB_ERROR(CannotInitializeMAPIException);
QUARVEL_JOB_ERROR(CreateProfileException);
QUARVEL_JOB_ERROR(CannotAddPSTFileException);
QUARVEL_JOB_ERROR(AddSourcePSTException);
QUARVEL_JOB_ERROR(CanNotCreateBackupDirectoryException);
QUARVEL_JOB_ERROR(CannotGetMAPISessionException);
QUARVEL_JOB_ERROR(MigrateFileAlreadyExistsException);
QUARVEL_JOB_ERROR(CanNotDeleteBackupFileException);
QUARVEL_JOB_ERROR(CanNotCopyOriginalFileException);
QUARVEL_JOB_ERROR(NotEnoughFreeSpaceException);
QUARVEL_JOB_ERROR(ErrorWhileGettingFolderBackupStatusPSTException);
QUARVEL_JOB_ERROR(ErrorBackupFolderRoutinesFailureException);
QUARVEL_JOB_ERROR(SourceAndTargetAreSameFile);
QUARVEL_JOB_ERROR(ErrorWhileEmptyingTargetPSTException);
QUARVEL_JOB_ERROR(ErrorWhileInsertingTargetPSTToProfileException);
QUARVEL_JOB_ERROR(CannotGetMAPIMsgStorePtrException);
QUARVEL_JOB_ERROR(SourcePSTAlreadyInUNICODEFormatException);
QUARVEL_JOB_ERROR(CanNotAddPSTSourceException);
QUARVEL_JOB_ERROR(CanNotCopyFolderException);
QUARVEL_JOB_ERROR(PSTDoesNotExistException);
QUARVEL_JOB_ERROR(PSTNotAccessibleException);
QUARVEL_JOB_ERROR(ErrorCountElementsRoutinesFailureException);
QUARVEL_JOB_ERROR(CannotAddPSTToProfile);
QUARVEL_JOB_ERROR(DeleteProfileException);

// Raised when a migration target store cannot be renamed; built without a text of its own.
class ErrorRenamingNewPersonalFolderNameException : public std::runtime_error {
 public:
  static constexpr const char* kDefaultText =
      "Exception of type 'ErrorRenamingNewPersonalFolderNameException' was thrown.";
  ErrorRenamingNewPersonalFolderNameException() : std::runtime_error(kDefaultText) {}
};

#undef QUARVEL_JOB_ERROR

// Texts of the errors whose text is fixed or built from a value.
namespace ErrorTexts {
inline constexpr const char* kFolderBackupStatus =
    "An error occured while reading the folder backup property.";
inline constexpr const char* kBackupFolderRoutines = "An error occured while backuping folders.";
inline constexpr const char* kSessionNotRetrieved = "The MAPI session can not be retrieved";
inline constexpr const char* kNoPstSource = "No PST source given";
inline constexpr const char* kEmptyingTarget =
    "A problem occured while trying to empty the target PST file.";
inline constexpr const char* kInsertingTarget =
    "A problem occured while trying to add a target PST to the profile.";

// "Can not create the temporary '<profile>' profile."
std::string CreateProfile(const std::string& profileName);
// " The file is in use by another process." when the store service refused the file at `path`
// (a Windows path) as busy, or another process holds it locked now, as a running job or marking
// call does; else empty. Appended to the texts of a source that could not be opened, which do
// not say why by themselves.
std::string InUseNote(const std::string& path, HRESULT result = S_OK);
// "Can not add the pst file <path> to '<profile>' profile." and the InUseNote of the path.
std::string AddSourcePst(const std::string& path, const std::string& profileName, HRESULT result = S_OK);
// CannotOpenFile(result), and when the file at `path` is in use by another process (InUseNote)
// also ": <path>" and that note.
std::string CannotOpenFileOf(const std::string& path, HRESULT result);
// "Cannot open the specified file, err : <hex>"
std::string CannotOpenFile(HRESULT result);
// "The file can not be added to the profile : <path>"
std::string FileNotAddedToProfile(const std::string& path);
// "The source PST file and target PST file have are the same file : <path>"
std::string SourceAndTargetSame(const std::string& sourcePath);
// "The target MsgStore LPMDB wasn't retrieved... Error n° <hex>"
std::string TargetStoreNotRetrieved(HRESULT result);
// "The source PST file is already in outlook 2003 format (UNICODE)<hex>"
std::string AlreadyUnicode(HRESULT result);
// "'<text before the first backslash>'"
std::string NotEnoughFreeSpace(const std::string& targetDirectory);
}  // namespace ErrorTexts

}  // namespace QuarvelBackup
