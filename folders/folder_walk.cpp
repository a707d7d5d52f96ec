// Choosing the starting folders of a source store: the listed-folders pass over the top folder's
// PR_HOLLIN_FOLDERSEID list, the marked-folders walk (depth first, never entering a marked
// folder) and the whole-store pass (the top folder with all its subfolders). Each starting folder
// gets a folder log record of its own when the store has a log record.
#include <exception>
#include <memory>
#include <string>

#include "engine/eid.h"
#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "folders/async_item_count.h"
#include "folders/folder_params.h"
#include "folders/subfolders.h"
#include "host/log_pst_folder_detail.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

using QuarvelCore::JobResult;

// Picks the folders where copying starts and hands each to BackupCurrentFolder or BackupFolder,
// together with an EID that carries its identifier and folder log. BackupFromEIDs loops over the
// listed entries; SeekFoldersToBackup descends until it meets marked folders, or gives way to
// BackupAllFolders when _backupAllPST is set. They all work on _currentPSTSource, which must be
// set beforehand. The log is opened before the copy and gets its result afterwards; if the copy
// throws, Record stores KO and the exception text instead.
void Record(const EID& eid, const std::string& text) {
  if (eid._folderLog != nullptr) eid._folderLog->SetFolderLogResult(JobResult::KO, text);
}

}  // namespace

// Creates the folder log in the Running state and attaches it to both the EID and the store's log.
// A caller that has already read the settings passes them in `known`; with null they are read
// here.
HRESULT PSTBackup::OpenFolderLog(IMAPIFolder* folder, const std::string& displayName, EID& eid,
                                 const FolderParams* known) {
  OPST& source = *_currentPSTSource;
  // Without a store log the method leaves before GetFolderParams, and eid._folderLog is not set.
  // The later steps therefore test that pointer before using it.
  if (source._pstLog == nullptr) return S_OK;
  FolderParams read;
  if (known == nullptr) {
    const HRESULT hr = GetFolderParams(folder, &read);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("An error occured in a GetFolderParams call !");
      return hr;
    }
    // Points at the local record, which lives until the method returns, so the log is built the
    // same way from either source.
    known = &read;
  }
  auto log = std::make_shared<QuarvelCore::LogPSTFolderDetail>(
      TAVTrace, QuarvelCore::LogPSTFolderDetail::GetLastJobID(TAVTrace), HexBytes(eid.Bytes()), source._pstLog->PSTID(),
      known->_PSTTarget, static_cast<int>(JobResult::Running), known->_noBackup, known->_recurseSubFolders,
      known->_deleteAttachments, 1, displayName, 0, std::string());
  // The EID shares ownership of the log, which is how CloseFolderLog and Record find it once the
  // copy is over.
  eid._folderLog = log;
  source._pstLog->AddLogPSTFolderDetail(log);
  SignalRefreshEvent(false);
  return S_OK;
}

// Progress goes to 100 for a failed folder too, since it means that the folder is finished, not
// that it succeeded. The refresh is signalled even when there is no log.
void PSTBackup::CloseFolderLog(EID& eid, HRESULT result) {
  if (eid._folderLog != nullptr) {
    eid._folderLog->SetFolderLogResult(FAILED(result) ? JobResult::KO : JobResult::OK);
    eid._folderLog->_folderPercentComp = 100;
    eid._folderLog->UpdatePercentComp();
  }
  SignalRefreshEvent(false);
}

HRESULT PSTBackup::BackupFromEIDs() {
  TAVTrace->TRACE_ENTER();
  OPST& source = *_currentPSTSource;
  source.GetAsyncItemCount(source._msgStore, &source._EIDsToBackup);
  // The counts serve this pass only: the counter ends with it, on every way out, before the
  // session that its store belongs to can be closed.
  struct CounterStop {
    OPST& store;
    ~CounterStop() {
      if (store._aSyncCountItem != nullptr) store._aSyncCountItem->Kill();
    }
  } counterStop{source};
  TAVTrace->TRACE("nb of folders to backup : " + std::to_string(source._EIDsToBackup.Count()));
  HRESULT result = S_OK;
  for (std::int32_t i = 0; i < source._EIDsToBackup.Count(); ++i) {
    EID& eid = *source._EIDsToBackup.GetAt(i);
    // An entry already flagged as treated is passed over without opening it, without a log and
    // without any effect on the result.
    if (eid._treated) {
      TAVTrace->TRACE("Won't do this one");
      continue;
    }
    mapi::ComPtr<IMAPIFolder> folder;
    // An entry that cannot be opened ends the whole pass: later entries are not tried, and the
    // caller gets E_INVALIDARG whatever code the open returned.
    if (FAILED(OpenMapiFolder(source._msgStore, eid._EID.cb, reinterpret_cast<LPENTRYID>(eid._EID.lpb), &folder))) {
      TAVTrace->TRACE_EXIT_ERROR("An error occured while openning a MAPIFolder from an EID to backup.");
      return E_INVALIDARG;
    }
    std::string name;
    HRESULT hr = GetDisplayName(folder.Get(), &name);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("failed on GetDisplayName");
      return hr;
    }
    TAVTrace->TRACE("Openning folder: " + name);
    hr = OpenFolderLog(folder.Get(), name, eid, nullptr);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
      return hr;
    }
    TAVTrace->TRACE("Refresh event launched");
    try {
      // A failure code from the copy does not stop the loop. It is kept in `result`, which a later
      // success does not reset: with failure, success, success the pass still returns the first
      // folder's code.
      hr = BackupCurrentFolder(folder.Get(), name, &eid);
      if (FAILED(hr)) {
        TAVTrace->TRACE_ERROR("An error occured in a BackupCurrentFolder call !");
        result = hr;
      }
      // Inside the try block on purpose of order: when the copy throws, this call is skipped and
      // the handlers below give the log its KO result.
      CloseFolderLog(eid, hr);
    } catch (const HaltJobException& e) {
      // Rethrown, so the remaining entries are not tried. The two handlers below instead turn
      // their exceptions into MAPI_E_UNABLE_TO_COMPLETE and let the loop go on with the next
      // entry.
      Record(eid, std::string("Error: ") + e.what());
      TAVTrace->TRACE_EXIT_ERROR(e.what());
      throw;
    } catch (const SourceAndTargetAreSameFile& e) {
      Record(eid, std::string("Source and target file has equals: ") + e.what());
      TAVTrace->TRACE_ERROR(std::string("An error occured in a BackupCurrentFolder call !") + e.what());
      result = MAPI_E_UNABLE_TO_COMPLETE;
    } catch (const std::exception& e) {
      Record(eid, std::string("Error: ") + e.what());
      TAVTrace->TRACE_ERROR(std::string("An error occured in a BackupCurrentFolder call !") + e.what());
      result = MAPI_E_UNABLE_TO_COMPLETE;
    }
  }
  TAVTrace->TRACE_EXIT();
  return result;
}

// Looks at the children of `folder`, never at the mark of `folder` itself, so a mark on the folder
// given to the first call has no effect on the walk.
HRESULT PSTBackup::SeekFoldersToBackup(IMAPIFolder* folder) {
  TAVTrace->TRACE_ENTER();
  if (folder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  std::string name;
  HRESULT hr = GetDisplayName(folder, &name);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on GetDisplayName");
    return hr;
  }
  TAVTrace->TRACE("Entering folder to seek what to be done: " + name);
  OPST& source = *_currentPSTSource;
  // A set flag replaces the walk at the first call, before any subfolder is queried.
  if (source._backupAllPST) {
    hr = BackupAllFolders(folder);
    TAVTrace->TRACE_EXIT();
    return hr;
  }

  TAVTrace->TRACE("Searching for subfolders.");
  mapi::RowSet rows;
  hr = QuerySubfolders(TAVTrace, folder, &rows);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR();
    return hr;
  }
  if (rows.Count() == 0) TAVTrace->TRACE("No subfolders to look for");
  // The walk's result is that of the last step at this level: a failed backup of a marked
  // folder is recorded in its log and the walk goes on with its siblings.
  for (ULONG i = 0; i < rows.Count(); ++i) {
    // Points into `rows`, which must stay alive while the identifier is used. A row without an
    // identifier is treated like a folder that cannot be opened and ends the walk.
    const SBinary* id = SubfolderEntryId(rows[i]);
    mapi::ComPtr<IMAPIFolder> child;
    hr = id == nullptr ? MAPI_E_NOT_FOUND
                       : OpenMapiFolder(source._msgStore, id->cb, reinterpret_cast<LPENTRYID>(id->lpb), &child);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("Cannot open a folder: abort !");
      return hr;
    }
    std::string childName;
    hr = GetDisplayName(child.Get(), &childName);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("failed on GetDisplayName");
      return hr;
    }
    TAVTrace->TRACE("Openning folder: " + childName);
    bool marked = false;
    // An unusable mark, such as a stored 2, stops the walk instead of counting as unmarked.
    hr = CheckHollinOnFolder(child.Get(), &marked);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("Cannot see if PR_HOLLIN is on that folder or not: abort !");
      return hr;
    }
    // The walk does not go below a marked folder. If A and its subfolder A/B are both marked, only
    // A is handed over from here; what happens to A/B is up to the copy of A.
    if (marked) {
      EID eid;
      OwnedBinary copy;
      if (FAILED(copy.Assign({id->lpb, id->cb}))) {
        TAVTrace->TRACE_EXIT_ERROR("MAPIAllocateBuffer failed");
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      eid.OwnEID(std::move(copy));
      // Failing to read the settings ends the walk, unlike a failure code from
      // BackupCurrentFolder, which is only recorded before the next sibling is taken.
      hr = OpenFolderLog(child.Get(), childName, eid, nullptr);
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
        return hr;
      }
      try {
        hr = BackupCurrentFolder(child.Get(), childName, &eid);
      } catch (const SourceAndTargetAreSameFile& e) {
        Record(eid, std::string("Source and target file are equals: ") + e.what());
        TAVTrace->TRACE_EXIT_ERROR(e.what());
        // The exception passes through all the recursion levels and ends the walk, whereas the
        // listed-folders pass goes on with its next entry after the same exception.
        throw;
      } catch (const std::exception& e) {
        Record(eid, std::string("Error: ") + e.what());
        TAVTrace->TRACE_EXIT_ERROR(e.what());
        throw;
      }
      CloseFolderLog(eid, hr);
    } else {
      TAVTrace->TRACE("Nothing to be done with " + childName);
      // Each level keeps its rows and the opened child until the recursive call returns, so the
      // number of folders held open grows with the nesting depth.
      hr = SeekFoldersToBackup(child.Get());
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a SeekFoldersToBackup call !");
        return hr;
      }
    }
  }
  TAVTrace->TRACE("Done with searching subfolders for " + name);
  TAVTrace->TRACE_EXIT();
  return hr;
}

// Copies the store in a single BackupFolder call from the top folder, with one folder log for the
// whole tree. A failure code from that call is logged and returned; an exception is recorded and
// rethrown.
HRESULT PSTBackup::BackupAllFolders(IMAPIFolder* topFolder) {
  TAVTrace->TRACE_ENTER();
  if (topFolder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  OPST& source = *_currentPSTSource;
  _iCurrentSize = 0;
  _iIntervalCount = 1;
  _iStartTimeSpan = Now();
  TAVTrace->TRACE("We are backuping all the PST file");

  FolderParams params;
  // A failure is only traced at this point. The same settings are read again into `own` below, and
  // there a failure does end the pass.
  if (FAILED(GetFolderParams(topFolder, &params))) {
    TAVTrace->TRACE_ERROR("An error occured while trying to get the current folder backup params");
  }
  EID eid;
  eid.ShareEID(source._rootMAPIFolderEID.View());
  FolderCounters counters;
  HRESULT hr = S_OK;
  try {
    const std::string targetFile = TargetFileOf(params, nullptr);
    OPST& target = OpenTargetStore(targetFile);

    // The whole tree is copied. Subfolders carrying their own mark or no-backup flag stay out,
    // in a migration too.
    params._recurseSubFolders = true;
    // These overrides must follow the reading of the settings, or the stored values would win. A
    // migration keeps attachments even if PR_HOLLIN_EXCLUDEATT is set, and the target's top folder
    // must be renamed before anything is copied.
    if (_typeBackup == kMigrationJob) {
      params._deleteAttachments = false;
      if (FAILED(ChangeTargetTopFolderName(target._msgStore))) {
        TAVTrace->TRACE_ERROR("An error occured while renaming new personal folder name with '- 2003' suffix.");
        throw ErrorRenamingNewPersonalFolderNameException();
      }
    }

    std::string name;
    hr = GetDisplayName(topFolder, &name);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("failed on GetDisplayName");
      return hr;
    }
    // By now `params` holds forced values. `own` holds the settings as stored on the folder, and
    // it is these that the no-backup test and the folder log use.
    FolderParams own;
    hr = GetFolderParams(topFolder, &own);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
      return hr;
    }
    // A no-backup flag on the top folder leaves the whole store uncopied. This counts as success,
    // and no folder log is created.
    if (own._noBackup) {
      TAVTrace->TRACE("Do not backup this folder");
      TAVTrace->TRACE_EXIT();
      return S_OK;
    }
    if (source._pstLog != nullptr) {
      TAVTrace->TRACE("Openning folder: " + name);
      hr = OpenFolderLog(topFolder, name, eid, &own);
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
        return hr;
      }
      // The log was created with the stored target path, which is empty when the default applies,
      // so it now receives the file that was really chosen.
      if (eid._folderLog != nullptr) eid._folderLog->SetFolderLogPSTTargetFile(targetFile);
      SignalRefreshEvent(false);
    }

    // Receives `params`, not `own`, so that the forced recursion and the migration override reach
    // the copy.
    hr = BackupFolder(topFolder, target._rootMAPIFolder, &counters, params, &eid);
    if (eid._folderLog != nullptr) {
      if (FAILED(hr)) TAVTrace->TRACE_ERROR("An error occured in a BackupFolder call !");
      eid._folderLog->SetFolderLogResult(FAILED(hr) ? JobResult::KO : JobResult::OK);
      // Set after a failure as well, so the size is then whatever the counters held when the copy
      // stopped.
      eid._folderLog->SetFolderSize(static_cast<std::int64_t>(counters.size));
    }
    SignalRefreshEvent(false);
    LogPSTDetails(name, counters);
  } catch (const std::exception& e) {
    Record(eid, std::string("Error: ") + e.what());
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  }
  TAVTrace->TRACE_EXIT();
  return hr;
}

}  // namespace QuarvelBackup
