// The backup of one starting folder: its settings choose the target file, the folder's place is
// mirrored in the target, its messages (and, with include-subfolders, those of every subfolder
// not carrying its own mark or no-backup flag) are copied and post-processed, and the date and
// size of the backup are written back when the settings ask for it.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "engine/eid.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_array.h"
#include "engine/pst_backup.h"
#include "folders/folder_params.h"
#include "folders/subfolders.h"
#include "host/log_pst_details.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/datetime.h"

namespace QuarvelBackup {
namespace {

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

void RecordError(const EID* eid, const std::string& text) {
  if (eid != nullptr && eid->_folderLog != nullptr) eid->_folderLog->SetFolderLogResult(QuarvelCore::JobResult::KO, text);
}

// A target whose disk is full is the one failure the folder's record names: the user must
// make room before the next run can complete.
void RecordIfDiskFull(const EID* eid, HRESULT hr, const std::string& targetFile) {
  if (hr != MAPI_E_NOT_ENOUGH_DISK) return;
  RecordError(eid, targetFile.empty() ? std::string("Not enough disk space for the target file")
                                      : "Not enough disk space for the target file " + targetFile);
}

}  // namespace

// Looks the target up by name in _pstTargetArray, so folders with the same target share one OPST:
// the first use adds the file, later ones reopen it. Failure is reported by exception, so the
// reference returned belongs to a target with a root folder.
OPST& PSTBackup::OpenTargetStore(const std::string& targetFile) {
  TAVTrace->TRACE("Open the target PST file ");
  if (_pstTargetArray == nullptr) _pstTargetArray = std::make_unique<PSTArray>(TAVTrace);
  OPST* target = _pstTargetArray->GetPSTFromName(targetFile);
  HRESULT hr = S_OK;
  if (target == nullptr) {
    auto record = std::make_shared<OPST>(TAVTrace);
    record->_PSTName = targetFile;
    record->_OverwriteBackup = _currentPSTSource->_OverwriteBackup;
    target = _pstTargetArray->AddPST(targetFile, record);
    hr = target != nullptr ? AddTargetPST(*target) : E_FAIL;
  } else {
    hr = ReOpenPSTMessageStore(*target);
  }
  if (FAILED(hr) || target == nullptr || target->_rootMAPIFolder == nullptr) {
    TAVTrace->TRACE_ERROR("An error occured while trying to create or open the folder tree !");
    throw CannotAddPSTFileException("The file can not be added to the profile : " + targetFile);
  }
  return *target;
}

// The folder's own target wins over the default. The logs get the name before it is compared with
// the source, so a refused target is on record too.
std::string PSTBackup::TargetFileOf(const FolderParams& params, EID* eid) {
  const std::string target = !params._PSTTarget.empty() ? params._PSTTarget : GetDefaultTargetPSTName(*_currentPSTSource);
  if (_currentPSTSource->_pstLog != nullptr) {
    _currentPSTSource->_pstLog->SetSavePath(target);
    _currentPSTSource->_pstLog->SetPSTSavePath();
  }
  if (eid != nullptr && eid->_folderLog != nullptr) eid->_folderLog->SetFolderLogPSTTargetFile(target);
  if (target == _currentPSTSource->_PSTName) {
    TAVTrace->TRACE_ERROR("Source and target are the same file: " + target);
    throw SourceAndTargetAreSameFile("The source PST file and target PST file have are the same file : " +
                                     _currentPSTSource->_PSTName);
  }
  return target;
}

// Resolves the target, finds or creates the matching folder there, and lets BackupFolder do the
// copying. MAPI failures come back as an HRESULT; an exception from a step is written to the
// folder's record and thrown again, so callers must handle both.
HRESULT PSTBackup::BackupCurrentFolder(IMAPIFolder* sourceFolder, const std::string& displayName, EID* eid) {
  TAVTrace->TRACE_ENTER();
  TAVTrace->TRACE("FOLDER TO BACKUP !");
  if (sourceFolder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  FolderCounters counters;
  try {
    TAVTrace->TRACE("Check folder settings : ");
    FolderParams params;
    if (FAILED(GetFolderParams(sourceFolder, &params))) {
      TAVTrace->TRACE_ERROR("An error occured while trying to get the current folder backup params");
    }
    OwnedBinary entryId;
    bool isTop = false;
    // Without an identifier isTop stays false, and the folder takes the path through
    // CreateMAPIFolderTree.
    if (FAILED(GetEntryID(sourceFolder, &entryId))) {
      TAVTrace->TRACE_ERROR("An error occured while trying to get the current folder entryID");
    } else {
      const auto top = _currentPSTSource->_rootMAPIFolderEID.Bytes();
      // The sizes are compared first because this form of std::equal reads as many bytes from the
      // second range as the first one has.
      isTop = entryId.cb() == top.size() && std::equal(top.begin(), top.end(), entryId.Bytes().begin());
    }

    // A starting folder is stopped by _noBackup alone; _hollin, which BackupFolder also tests on
    // subfolders, is not asked here. The check comes before the target is chosen, so no target
    // file is opened for a folder left out.
    if (params._noBackup) {
      TAVTrace->TRACE("Do not backup this folder");
      if (eid != nullptr && eid->_folderLog != nullptr) {
        // A folder left out is reported as complete, so its progress does not stay short of 100.
        eid->_folderLog->_folderPercentComp = 100;
        eid->_folderLog->UpdatePercentComp();
      }
      if (eid != nullptr) eid->_lastPercentUpdate = Now();
      TAVTrace->TRACE_EXIT("Done with " + displayName);
      return S_OK;
    }

    const std::string targetFile = TargetFileOf(params, eid);
    OPST& target = OpenTargetStore(targetFile);

    // created owns the folder made in the target, while targetFolder borrows either that one or
    // the target's root. The owner must live until the copy is done.
    mapi::ComPtr<IMAPIFolder> created;
    IMAPIFolder* targetFolder = nullptr;
    if (isTop) {
      TAVTrace->TRACE("The current folder is the root of the PST : the target root already exists");
      targetFolder = target._rootMAPIFolder;
    } else {
      TAVTrace->TRACE("Start creating folder tree");
      const HRESULT hr = CreateMAPIFolderTree(sourceFolder, &created, target);
      if (FAILED(hr) || !created) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured while trying to create or open the folder tree !");
        RecordIfDiskFull(eid, hr, targetFile);
        // A success code without a folder becomes E_FAIL, as the caller would otherwise take the
        // folder for backed up.
        return FAILED(hr) ? hr : E_FAIL;
      }
      targetFolder = created.Get();
    }

    HRESULT hr = BackupFolder(sourceFolder, targetFolder, &counters, params, eid);
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("An error occured in a BackupFolder call !");
      return hr;
    }
    if (eid != nullptr && eid->_folderLog != nullptr) {
      eid->_folderLog->SetFolderSize(static_cast<std::int64_t>(counters.size));
    }
    TAVTrace->TRACE("We're done with backuping this folder.");

    // Runs after the copy because counters.size is complete only then. The values go to the source
    // folder; a failure here fails the call although the messages are already copied.
    if (params._addInfos) {
      TAVTrace->TRACE("We have to add infos in the PST file");
      SYSTEMTIME now{};
      GetLocalTime(&now);
      hr = SetInfos(sourceFolder, counters.size, BackupDateText(now).c_str());
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a CheckAddInfos call !");
        return hr;
      }
    } else {
      TAVTrace->TRACE("No infos to add to PST file");
    }
    // Lets go of the target folder; targetFolder may dangle from here on and must not be used
    // below.
    created = mapi::ComPtr<IMAPIFolder>();
    LogPSTDetails(displayName, counters);
  } catch (const std::exception& e) {
    RecordError(eid, std::string("Error: ") + e.what());
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  }
  TAVTrace->TRACE_EXIT("Done with " + displayName);
  return S_OK;
}

void PSTBackup::LogPSTDetails(const std::string& displayName, const FolderCounters& counters) {
  const auto& log = _currentPSTSource->_pstLog;
  if (log == nullptr) return;
  log->AddLogPSTDetails(std::make_shared<QuarvelCore::LogPSTDetails>(TAVTrace, log->PSTID(), displayName,
                                                                     counters.folders, counters.items));
}

// Copies one folder, then handles attachments and size on the copy, then repeats this for the
// subfolders, depth first. params are those of the starting folder at every level, so its
// attachment and subfolder settings hold for the whole tree; a subfolder's own settings serve just
// to leave it out. The first failure ends all levels.
HRESULT PSTBackup::BackupFolder(IMAPIFolder* sourceFolder, IMAPIFolder* targetFolder, FolderCounters* counters,
                                const FolderParams& params, EID* eid) {
  TAVTrace->TRACE_ENTER();
  if (sourceFolder == nullptr || targetFolder == nullptr || counters == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  std::string name;
  HRESULT hr = GetDisplayName(sourceFolder, &name);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on GetDisplayName");
    return hr;
  }
  TAVTrace->TRACE("Entered folder to backup: " + name);
  StopCheckpoint();
  // Raised ahead of the progress report and CopyItems, as both are given the folder number.
  ++counters->folders;
  ReportFolderPercent(counters->items, counters->folders, eid);

  hr = CopyItems(sourceFolder, targetFolder, &counters->items, counters->folders, eid);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("An error occured while trying to copy items into folder");
    // _PSTTarget is empty when the default target is in use; the record then gives the error
    // without a file name.
    RecordIfDiskFull(eid, hr, params._PSTTarget);
    return hr;
  }
  std::uint64_t size = 0;
  // Works on the copy in the target, so removing attachments is not asked of the source folder.
  // size starts at zero for each folder and is then added to the running total.
  hr = DelFolderAttachsAndGetSomeInfos(targetFolder, &size, params._deleteAttachments);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("An error occured while trying to copy items into folder");
    return hr;
  }
  counters->size += size;

  if (!params._recurseSubFolders) {
    TAVTrace->TRACE("Do no look for subdirectories");
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }
  TAVTrace->TRACE("Look for subdirectories");
  mapi::RowSet rows;
  hr = QuerySubfolders(TAVTrace, sourceFolder, &rows);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR();
    return hr;
  }
  TAVTrace->TRACE("There are " + std::to_string(rows.Count()) + " subfolders");
  try {
    for (ULONG i = 0; i < rows.Count(); ++i) {
      StopCheckpoint();
      const SBinary* id = SubfolderEntryId(rows[i]);
      mapi::ComPtr<IMAPIFolder> child;
      hr = id == nullptr ? MAPI_E_NOT_FOUND
                         : OpenMapiFolder(_currentPSTSource->_msgStore, id->cb, reinterpret_cast<LPENTRYID>(id->lpb), &child);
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
      TAVTrace->TRACE("Looking at folder: " + childName);
      FolderParams childParams;
      hr = GetFolderParams(child.Get(), &childParams);
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderParams call !");
        return hr;
      }
      // Either flag leaves out the subfolder and everything below it, and the loop goes on with
      // the next one. Nothing has been created in the target for it yet.
      if (childParams._noBackup || childParams._hollin) {
        TAVTrace->TRACE(std::string("Do not backup this folder : nobackup : ") + TrueFalse(childParams._noBackup) +
                        ", hollin : " + TrueFalse(childParams._hollin));
        continue;
      }
      // The subfolder may be listed for backup in its own right; _treated records that it is
      // covered by this run. Being set after the test above, it stays untouched on subfolders left
      // out.
      if (EID* listed = _currentPSTSource->_EIDsToBackup.GetEID(*id); listed != nullptr) listed->_treated = true;
      std::string folderClass;
      hr = GetFolderClass(child.Get(), &folderClass);
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a GetFolderClass call !");
        return hr;
      }
      mapi::ComPtr<IMAPIFolder> targetChild;
      hr = CreateMAPIFolder(childName.c_str(), folderClass.c_str(), targetFolder, &targetChild);
      if (FAILED(hr) || !targetChild) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a BackupFolder call !");
        return FAILED(hr) ? hr : E_FAIL;
      }
      // Handing on counters makes the totals grow across levels: a starting folder with two
      // subfolders that have none below ends with folders at 3.
      hr = BackupFolder(child.Get(), targetChild.Get(), counters, params, eid);
      if (FAILED(hr)) {
        TAVTrace->TRACE_EXIT_ERROR("An error occured in a BackupFolder call !");
        return hr;
      }
    }
  } catch (const std::exception& e) {
    // An exception from a deep subfolder passes through this handler at each enclosing level and
    // then through BackupCurrentFolder, so the same text may be recorded several times.
    RecordError(eid, std::string("Error: ") + e.what());
    TAVTrace->TRACE_EXIT_ERROR(e.what());
    throw;
  }
  TAVTrace->TRACE_EXIT();
  return S_OK;
}

}  // namespace QuarvelBackup
