// The per-source step: reads how the folder-marking client configured the source store and
// runs the matching pass over its folders (the listed folders, the marked folders, or the whole
// store), then hands the source's errors on to the job driver after closing the MAPI session.
#include <exception>
#include <string>

#include "engine/eid.h"
#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "engine/quarvel_backup_ressources.h"
#include "folders/folder_params.h"
#include "host/log_pst_folder_detail.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

// Chooses between the listed folders, the root itself and a search below it. The return value is
// false only when BackupFromEIDs or GetFolderParams fails; the exceptions caught here are rethrown
// after CloseMAPISession, which the normal returns do not call.
bool PSTBackup::BackupFile(const std::string& BackupPath, const std::string& BackupName) {
  TAVTrace->TRACE_ENTER();
  // _currentPSTSource must be set before the call. The flags chosen below are stored on that
  // source and stay there afterwards.
  OPST& source = *_currentPSTSource;
  source._backupPath = BackupPath;
  source._backupName = BackupName;
  TAVTrace->TRACE("Profile: " + _profileName);
  TAVTrace->TRACE("Backup Path: " + BackupPath);
  TAVTrace->TRACE("Backup Filename: " + BackupName);
  TAVTrace->TRACE(std::string("Overwrite Backup: ") + (source._OverwriteBackup ? "True" : "False"));
  TAVTrace->TRACE(std::string("ConstructPath Backup: ") + (source._ConstructPath ? "True" : "False"));

  bool result = true;
  // Declared outside the try so that the handlers can reach its folder log. It gets one only when
  // the root is marked and the source has a log, hence their null tests.
  EID topEID;
  try {
    StopCheckpoint();
    bool configured = false;
    if (FAILED(CheckPSTPluginOnRoot(source._rootMAPIFolder, &configured))) {
      TAVTrace->TRACE_ERROR(ErrorTexts::kFolderBackupStatus);
      throw ErrorWhileGettingFolderBackupStatusPSTException(ErrorTexts::kFolderBackupStatus);
    }
    // For a backup job, a configured store with listed folders is limited to that list, and an
    // unconfigured store is taken whole. A configured store with an empty list matches neither
    // branch, so both flags keep the values the source came with. Other job types take the whole
    // store and do not read the list.
    if (_typeBackup == kBackupJob) {
      if (FAILED(GetBackupFoldersEIDs(source._rootMAPIFolder, &source._EIDsToBackup))) {
        TAVTrace->TRACE_ERROR(ErrorTexts::kFolderBackupStatus);
        throw ErrorWhileGettingFolderBackupStatusPSTException(ErrorTexts::kFolderBackupStatus);
      }
      if (configured && source._EIDsToBackup.Count() > 0) {
        source._backupAllPST = false;
        source._onlyKnownEIDs = true;
      } else if (!configured) {
        source._backupAllPST = true;
        source._onlyKnownEIDs = false;
      }
    } else {
      source._backupAllPST = true;
      source._onlyKnownEIDs = false;
    }
    StopCheckpoint();

    // The list replaces the walk from the root: this path returns before the root's own mark is
    // checked and creates no folder log here.
    if (source._onlyKnownEIDs) {
      if (FAILED(BackupFromEIDs())) {
        TAVTrace->TRACE_ERROR("An error occured in a BackupFromEIDs call !");
        result = false;
      }
      TAVTrace->TRACE_EXIT();
      return result;
    }

    std::string name;
    // Not fatal: the name serves for the trace, the folder log and the BackupCurrentFolder
    // argument, and the run goes on with whatever it holds.
    if (FAILED(GetDisplayName(source._rootMAPIFolder, &name))) {
      TAVTrace->TRACE_ERROR("An error occured in a GetDisplayName call !");
    }
    TAVTrace->TRACE("-------------------------------------------------------");
    TAVTrace->TRACE("Openning folder: " + name);
    TAVTrace->TRACE("-------------------------------------------------------");

    bool marked = false;
    if (FAILED(CheckHollinOnFolder(source._rootMAPIFolder, &marked))) {
      TAVTrace->TRACE_ERROR("Cannot see if PR_HOLLIN is on that folder or not: abort !");
      // A failed check counts as unmarked, so the run continues with SeekFoldersToBackup; the
      // reset discards anything the call wrote before failing.
      marked = false;
    }
    if (marked) {
      topEID.ShareEID(source._rootMAPIFolderEID.View());
      if (source._pstLog != nullptr) {
        FolderParams params;
        if (FAILED(GetFolderParams(source._rootMAPIFolder, &params))) {
          TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
          return false;
        }
        auto log = std::make_shared<QuarvelCore::LogPSTFolderDetail>(
            TAVTrace, QuarvelCore::LogPSTFolderDetail::GetLastJobID(TAVTrace), HexBytes(topEID.Bytes()),
            source._pstLog->PSTID(), source._backupName, static_cast<int>(QuarvelCore::JobResult::Running),
            params._noBackup, params._recurseSubFolders, params._deleteAttachments, 1, name, 0, std::string());
        // The same log object is handed to the source's log, and the result set through topEID
        // later lands in it. It starts as Running and has to be closed with OK or KO, either below
        // or in a handler.
        topEID._folderLog = log;
        source._pstLog->AddLogPSTFolderDetail(log);
        SignalRefreshEvent(false);
      }
      const HRESULT hr = BackupCurrentFolder(source._rootMAPIFolder, name, &topEID);
      if (FAILED(hr)) TAVTrace->TRACE_ERROR(ErrorTexts::kBackupFolderRoutines);
      if (topEID._folderLog != nullptr) {
        topEID._folderLog->SetFolderLogResult(FAILED(hr) ? QuarvelCore::JobResult::KO : QuarvelCore::JobResult::OK);
        // Set after a failure as well: 100 means that work on the folder has ended, and the result
        // tells how.
        topEID._folderLog->_folderPercentComp = 100;
        topEID._folderLog->UpdatePercentComp();
      }
      TAVTrace->TRACE("Set refresh event");
      SignalRefreshEvent(false);
    } else if (FAILED(SeekFoldersToBackup(source._rootMAPIFolder))) {
      TAVTrace->TRACE_ERROR(ErrorTexts::kBackupFolderRoutines);
      // A failed search ends the source with an exception, whereas a failed BackupCurrentFolder is
      // recorded as KO in the folder log when there is one.
      throw ErrorBackupFolderRoutinesFailureException(ErrorTexts::kBackupFolderRoutines);
    }
  } catch (const SourceAndTargetAreSameFile& e) {
    // The specific handlers stand before the one for std::exception, which would otherwise take
    // any of them derived from it and skip these log updates.
    if (topEID._folderLog != nullptr) {
      topEID._folderLog->SetFolderLogResult(QuarvelCore::JobResult::KO, std::string("Same source and target file: ") + e.what());
    }
    CloseMAPISession();
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    // A bare throw passes on the original object, so the caller can still tell the exception types
    // apart.
    throw;
  } catch (const HaltJobException& e) {
    if (source._pstLog != nullptr) {
      // A halt also closes the source's own log, with result, stop time and comment; the other
      // handlers leave that log alone.
      source._pstLog->SetPSTResultHalted();
      source._pstLog->SetStopRunDate(Now());
      source._pstLog->SetComment(QuarvelBackupRessources::GetString(TAVTrace, "log.haltedbyuser"));
    }
    if (topEID._folderLog != nullptr) topEID._folderLog->SetFolderLogResult(QuarvelCore::JobResult::KO, e.what());
    CloseMAPISession();
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  } catch (const CannotGetMAPIMsgStorePtrException& e) {
    if (topEID._folderLog != nullptr) topEID._folderLog->SetFolderLogResult(QuarvelCore::JobResult::KO, e.what());
    CloseMAPISession();
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  } catch (const std::exception& e) {
    CloseMAPISession();
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  }
  TAVTrace->TRACE_EXIT();
  return result;
}

}  // namespace QuarvelBackup
