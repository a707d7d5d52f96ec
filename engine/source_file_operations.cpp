// Operations on the source files of a job: the access probe, the target path join, the
// free-space check and the date-stamped copy of a migration source.
#include <fmt/format.h>

#include "engine/job_errors.h"
#include "engine/local_time.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "engine/quarvel_backup_ressources.h"
#include "engine/windows_path_text.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/win32/files.h"
#include "platform/win32/handle.h"
#include "platform/win32/last_error.h"

namespace QuarvelBackup {

// Picks the MAPI access flags for a store by opening its file with falling rights. The return
// value tells only whether the file exists: a file that refuses both opens still gives true, with
// the weakest flags and _readOnly set.
bool PSTBackup::PSTFileAccessible(OPST& pst) {
  TAVTrace->TRACE_ENTER();
  const std::string& path = pst._PSTName;
  TAVTrace->TRACE("Exists? " + path);
  if (!win32::FileExists(path)) {
    TAVTrace->TRACE("File does not exists");
    // The log is optional; without it the false result is all the caller gets.
    if (pst._pstLog != nullptr) {
      pst._pstLog->SetPSTResultKO();
      pst._pstLog->SetStopRunDate(Now());
      pst._pstLog->SetComment(QuarvelBackupRessources::GetString(TAVTrace, "log.pstfiledoesnotexist"));
    }
    TAVTrace->TRACE_EXIT();
    return false;
  }

  TAVTrace->TRACE("Trying to open in read/write mode PSTFile");
  // Share mode 0 asks for exclusive use, so the open fails while another process holds the file,
  // even if the file is writable. The read-only try below is exclusive too, so a file in use
  // elsewhere falls through to the last branch.
  win32::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) {
    pst._accessFlags = MDB_WRITE | MDB_TEMPORARY | MDB_NO_DIALOG;
    _readOnly = false;
    TAVTrace->TRACE("READ WRITE ACCESS : MDB_WRITE | MDB_TEMPORARY | MDB_NO_DIALOG");
  } else {
    TAVTrace->TRACE_ERROR("Open in Read/Write mode not possible: " + win32::LastErrorText());
    TAVTrace->TRACE("Trying to open in read only mode PSTFile");
    file = win32::UniqueHandle(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      pst._accessFlags = MDB_TEMPORARY | MDB_NO_DIALOG;
      _readOnly = true;
      TAVTrace->TRACE("READ ONLY ACCESS : MDB_TEMPORARY | MDB_NO_DIALOG");
    } else {
      TAVTrace->TRACE("NO ACCESS: bye !");
      TAVTrace->TRACE_ERROR(win32::LastErrorText());
      // MAPI may then show its own dialogs when the store is opened.
      pst._accessFlags = MDB_TEMPORARY;
      _readOnly = true;
      TAVTrace->TRACE("READ ONLY ACCESS : MDB_TEMPORARY");
    }
  }
  // The probe's handle must be closed here, because while it is open its share mode of 0 would
  // block the later opening of the store.
  file = win32::UniqueHandle();
  TAVTrace->TRACE("Seems OK");
  TAVTrace->TRACE_EXIT();
  return true;
}

std::string PSTBackup::ComputeDefaultBackupPath(const std::string& BackupPath,
                                                const std::string& BackupName, bool /*overwrite*/) {
  // "D:\out" and "D:\out\" both give "D:\out\a.pst" for the name "a.pst".
  if (!BackupPath.empty() && BackupPath.back() == '\\') return BackupPath + BackupName;
  return BackupPath + "\\" + BackupName;
}

// Gives the bytes available to the calling user, which a quota can make smaller than the free
// space of the disk. A failed query gives 0.0, the same as a full disk, so CheckFreeSpace then
// throws for any source that is not empty.
double PSTBackup::GetFreeSpaceAvailable(const std::string& Path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(Path.c_str(), &available, nullptr, nullptr)) return 0.0;
  return static_cast<double>(available.QuadPart);
}

void PSTBackup::CheckFreeSpace(const std::string& backupPath, const std::string& sourcePath) {
  TAVTrace->TRACE_ENTER();
  TAVTrace->TRACE("Get the disk free space");
  const double available = GetFreeSpaceAvailable(backupPath);
  // The factor is 1/1048576, so 1073741824 bytes are traced as 1024 Mo.
  TAVTrace->TRACE(fmt::format("Free space available: {} Mo", available * 9.5367431640625e-07));
  const double sourceLength = static_cast<double>(win32::FileLength(sourcePath).value_or(0));
  // Twice the source length is required: a 3 GB source needs 6 GB, and exactly 6 GB passes. A
  // length that could not be read counts as 0.
  if (available < 2.0 * sourceLength) {
    TAVTrace->TRACE("There is not enough space on disk to make backup/migration");
    // The exit is traced by hand before each throw, since the throw skips the one at the end.
    TAVTrace->TRACE_EXIT();
    throw NotEnoughFreeSpaceException(ErrorTexts::NotEnoughFreeSpace(backupPath));
  }
  TAVTrace->TRACE_EXIT();
}

std::string PSTBackup::CopyOriginalPST(const std::string& sourcePath, const std::string& backupPath) {
  TAVTrace->TRACE_ENTER();
  TAVTrace->TRACE("Creating the backup file of orginal PST");
  const LocalDateTime t = DateTimeFromTicks(Now());
  // Every field after the year is padded to two digits, so month 3 is written as 03 and the names
  // of one source sort by time. The stamp stops at seconds, so two copies of a source within one
  // second share a name.
  const std::string name =
      fmt::format("{}\\{}_{}{:02}{:02}{:02}{:02}{:02}.pst", backupPath,
                  WithoutExtension(FileNameOf(sourcePath)), t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
  TAVTrace->TRACE("Backup filename: '" + name + "'");

  if (win32::FileExists(name)) {
    TAVTrace->TRACE("The file already exists. Try to delete it");
    if (!DeleteFileA(name.c_str())) {
      // Saved before anything else runs, as later calls may change the thread's last error.
      const DWORD error = GetLastError();
      const std::string reason = win32::LastErrorText();
      // These three codes mean the file is in use; only then is the profile deleted. Any other
      // error leaves the profile alone and throws with the system's text.
      if (error == static_cast<DWORD>(ERROR_SHARING_VIOLATION) ||
          error == static_cast<DWORD>(ERROR_LOCK_VIOLATION) || error == static_cast<DWORD>(ERROR_BUSY)) {
        TAVTrace->TRACE("Unable to delete file '" + name + "'");
        TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
        DeleteProfile(_profileName);
        TAVTrace->TRACE_EXIT();
        throw CanNotDeleteBackupFileException(name);
      }
      TAVTrace->TRACE_EXIT();
      throw std::runtime_error(reason);
    }
  }

  TAVTrace->TRACE("Copy file " + sourcePath + " to " + name);
  // TRUE makes the copy fail rather than overwrite a file that has appeared under this name since
  // the check above.
  if (!CopyFileA(sourcePath.c_str(), name.c_str(), TRUE)) TAVTrace->TRACE_ERROR(win32::LastErrorText());
  if (!win32::FileExists(name)) {
    TAVTrace->TRACE("Unable to copy the file.");
    TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
    DeleteProfile(_profileName);
    TAVTrace->TRACE_EXIT();
    throw CanNotCopyOriginalFileException(name);
  }
  TAVTrace->TRACE("File copied");
  TAVTrace->TRACE_EXIT();
  return name;
}

}  // namespace QuarvelBackup
