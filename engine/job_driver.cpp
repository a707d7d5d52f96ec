// The job driver: Backup, from the list of sources to the deleted temporary profile.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "engine/windows_path_text.h"
#include "platform/win32/files.h"
#include "platform/win32/last_error.h"

namespace QuarvelBackup {
namespace {

using QuarvelCore::JobResult;
using QuarvelCore::LogPSTTreated;

constexpr const char* kTempMigrationSuffix = "Quarvel_Migrate_Temp_2003.pst";

// Where a migration takes a source: its directory, and the name of its migrated file.
struct MigrationNames {
  std::string sourceDirectory;
  std::string migratedName;  // "Mail.pst" gives "Mail_2003.pst"
};

MigrationNames MigrationNamesOf(const std::string& sourcePath) {
  return {DirectoryOf(sourcePath), WithoutExtension(FileNameOf(sourcePath)) + "_2003.pst"};
}

// The class name of the error in flight, for the failure trace.
std::string ErrorClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

std::string SourcesText(const std::vector<std::string>& pstSources) {
  std::string text;
  for (const std::string& source : pstSources) {
    if (source.empty()) continue;
    if (!text.empty()) text += ", ";
    text += source;
  }
  return text;
}

}  // namespace

bool PSTBackup::Backup(const std::vector<std::string>& pstSources,
                       const std::vector<std::shared_ptr<LogPSTTreated>>& pstLog,
                       bool OverwriteBackup, bool ConstructPath, const std::string& backupPath) {
  return Backup(pstSources, pstLog, 0, OverwriteBackup, ConstructPath, backupPath, false,
                std::string(), false, false, std::string());
}

bool PSTBackup::Backup(const std::vector<std::string>& pstSources,
                       const std::vector<std::shared_ptr<LogPSTTreated>>& pstLog,
                       std::int64_t TotalPSTsSize, bool /*OverwriteBackup*/, bool ConstructPath,
                       const std::string& backupPath, bool autoReplacePST,
                       const std::string& targetDirectory, bool backupOriginalPST,
                       bool addNewPSTToProfile, const std::string& pstProfileName) {
  TAVTrace->TRACE_ENTER();
  // One job at a time per object: the call claims the object here (step 3 keeps the claim),
  // and a second call would corrupt the running job's state.
  if (_isBackupRunning.exchange(true)) {
    TAVTrace->TRACE_EXIT_ERROR("A job is already running on this job object");
    throw std::logic_error("PSTBackup: a job is already running on this job object");
  }
  const bool migration = _typeBackup == kMigrationJob;
  bool result = true;
  try {
    // 1. Names of this job.
    _profileName = "QUARVEL_PROFILE_" + std::to_string(Now());
    const std::string tempMigrationName = std::to_string(Now()) + kTempMigrationSuffix;
    TAVTrace->TRACE("Profile: " + _profileName + ", temporary migration file: " + tempMigrationName);

    // 2.
    if (pstSources.empty()) {
      _isBackupRunning.store(false);
      TAVTrace->TRACE_EXIT("No PST source given");
      return false;
    }

    // 3. (The running flag was set when the call claimed the object.)
    _pstSources = std::make_unique<PSTArray>(TAVTrace);
    TAVTrace->TRACE("Sources :");

    // 4. The source records; a missing file is reported in its log record and dropped.
    const bool withLogs = pstLog.size() == pstSources.size();
    for (size_t i = 0; i < pstSources.size(); ++i) {
      const std::string& path = pstSources[i];
      if (path.empty()) continue;
      TAVTrace->TRACE(path);
      auto record = std::make_shared<OPST>(TAVTrace);
      record->_PSTName = path;
      record->_OverwriteBackup = false;
      record->_ConstructPath = ConstructPath;
      record->_targetDirectory = targetDirectory;
      if (withLogs) record->_pstLog = pstLog[i];
      if (!PSTFileAccessible(*record)) {
        result = false;
        continue;
      }
      _pstSources->AddPST(path, std::move(record));
    }

    // 5.
    StopCheckpoint();

    // 6, 7. A migration names and checks every source's files from that source's own path.
    std::unordered_map<std::string, MigrationNames> migrationNames;
    if (migration) {
      for (OPST* source = _pstSources->GetFirst(); source != nullptr; source = _pstSources->GetNext()) {
        const MigrationNames names = MigrationNamesOf(source->_PSTName);
        std::string checked;
        if (addNewPSTToProfile) {
          const std::string& dir = names.sourceDirectory;
          const bool underSource = targetDirectory.compare(0, dir.size(), dir) == 0;
          checked = (underSource ? dir : targetDirectory) + "\\" + names.migratedName;
        } else if (!autoReplacePST) {
          checked = targetDirectory + "\\" + names.migratedName;
        } else {
          checked = names.sourceDirectory + "\\" + tempMigrationName;
        }
        if (win32::FileExists(checked)) {
          TAVTrace->TRACE_EXIT();
          throw MigrateFileAlreadyExistsException(checked);
        }
        migrationNames.emplace(source->_PSTName, names);
      }
    }

    // 8. A leftover profile of the same name.
    TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
    TAVTrace->TRACE(DeleteProfile(_profileName) ? "profile deleted" : "No profile with same name found.");

    // 9.
    StopCheckpoint();

    // 10.
    HRESULT hr = MAPIInit();
    if (FAILED(hr)) throw CannotInitializeMAPIException(HexResult(hr));

    // 11.
    TAVTrace->TRACE("Creating the profile '" + _profileName + "'");
    if (!CreateProfile(_profileName)) {
      _stop.store(false);
      _isBackupRunning.store(false);
      const std::string text = ErrorTexts::CreateProfile(_profileName);
      TAVTrace->TRACE_EXIT_ERROR(text);
      throw CreateProfileException(text);
    }

    // 12. One source into the profile; its service then serves every source in turn.
    const std::int32_t sourceCount = _pstSources->GetCount();
    if (sourceCount == 0) {
      const std::string text = "None of the given PST files exists: " + SourcesText(pstSources);
      TAVTrace->TRACE_EXIT_ERROR(text);
      throw PSTDoesNotExistException(text);
    }
    std::int32_t added = -1;
    std::vector<std::int32_t> notAdded;
    std::vector<HRESULT> notAddedResults;
    for (std::int32_t i = 0; i < sourceCount; ++i) {
      hr = AddPSTFileToProfile(*_pstSources->GetPST(i), _profileName);
      if (!FAILED(hr)) {
        added = i;
        break;
      }
      notAdded.push_back(i);
      notAddedResults.push_back(hr);
      TAVTrace->TRACE_ERROR("AddPSTFileToProfile failed: " + HexResult(hr));
    }
    if (hr != S_OK) {
      // The job ends here with the first source's path. Each source that could not be added
      // gets that as its own comment, as it would from its per-source step, so that the log
      // says why for every file and not only the job's error.
      for (std::size_t n = 0; n < notAdded.size(); ++n) {
        const OPST& source = *_pstSources->GetPST(notAdded[n]);
        if (source._pstLog == nullptr) continue;
        source._pstLog->SetPSTResultKO();
        source._pstLog->SetStopRunDate(Now());
        source._pstLog->SetComment(ErrorTexts::AddSourcePst(source._PSTName, _profileName, notAddedResults[n]));
      }
      _isBackupRunning.store(false);
      TAVTrace->TRACE_EXIT();
      const std::string& first = _pstSources->GetPST(0)->_PSTName;
      throw CannotAddPSTFileException(first + ErrorTexts::InUseNote(first, notAddedResults.empty() ? hr : notAddedResults.front()));
    }
    _currentPSTSource = _pstSources->GetSharedPST(added);

    // 13.
    if (Stop()) {
      TAVTrace->TRACE("Stop job has been asked !");
      _stop.store(false);
      _isBackupRunning.store(false);
      TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
      DeleteProfile(_profileName);
      throw HaltJobException();
    }

    // 14. Directories of the targets and of the copies.
    std::vector<std::string> directories;
    if (!migration) directories.push_back(backupPath);
    if (migration && backupOriginalPST) directories.push_back(backupPath);
    if (migration && !autoReplacePST) directories.push_back(targetDirectory);
    for (const std::string& directory : directories) {
      if (win32::DirectoryExists(directory)) continue;
      if (!win32::CreateDirectoryWithParents(directory.c_str())) {
        TAVTrace->TRACE_ERROR(win32::LastErrorText());
        _isBackupRunning.store(false);
        TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
        DeleteProfile(_profileName);
        TAVTrace->TRACE_EXIT();
        throw CanNotCreateBackupDirectoryException(directory);
      }
    }

    // 15.
    hr = OpenMAPISession(_profileName);
    if (FAILED(hr)) throw CannotGetMAPISessionException(HexResult(hr));

    // 16-25. Each source in turn.
    for (std::int32_t k = 0; k < sourceCount; ++k) {
      // A source that failed inside the per-source step has closed the session on its way
      // out; the next source needs one to open its store.
      if (k > 0 && _lpMAPISession == nullptr) {
        TAVTrace->TRACE("The MAPI session was closed by the previous source: logging on again to '" +
                        _profileName + "'");
        hr = OpenMAPISession(_profileName);
        if (FAILED(hr)) throw CannotGetMAPISessionException(HexResult(hr));
      }
      const std::shared_ptr<OPST> source = _pstSources->GetSharedPST(k);
      const std::shared_ptr<LogPSTTreated> log = source->_pstLog;
      try {
        // 16.
        MAPIUID sharedService{};
        const bool haveService = _currentPSTSource != nullptr && _currentPSTSource->_MAPI_SERVICE_UID;
        if (haveService) sharedService = *_currentPSTSource->_MAPI_SERVICE_UID;
        _currentPSTSource = source;
        TAVTrace->TRACE("Backuping PST: " + source->_PSTName);
        const std::string fileName = FileNameOf(source->_PSTName);

        // 17. The stop-date estimates extrapolate from the bytes copied out of this source
        // since it began, whatever pass copies it.
        _iCurrentSize = 0;
        _iIntervalCount = 1;
        _iStartTimeSpan = Now();
        TAVTrace->TRACE("Set Job to running state");
        if (log != nullptr) {
          log->SetPSTRunning();
          log->SetStartRunDate(Now());
          _iTotalPSTsSize = TotalPSTsSize;
          _iLogStartedTimeSpan = log->StartRun();
          log->SetAllItemsMigrated(true);
        }

        // 18.
        TAVTrace->TRACE("source before replacing PST");
        TAVTrace->TRACE(source->ToString());
        const SCODE sc = source->SetServiceUID(haveService ? &sharedService : nullptr);
        if (FAILED(sc)) throw CannotAddPSTFileException(ErrorTexts::CannotOpenFile(sc));

        // 19.
        hr = ReplaceSourcePST(source.get());
        if (FAILED(hr)) {
          // The code alone does not say which file another process holds.
          throw CannotAddPSTFileException(ErrorTexts::CannotOpenFileOf(source->_PSTName, hr));
        }
        TAVTrace->TRACE("source after replacing PST");
        TAVTrace->TRACE(source->ToString());

        // 20.
        std::string targetPath = backupPath;
        std::string targetName = fileName;
        if (migration) {
          const MigrationNames& names = migrationNames.at(source->_PSTName);
          if (backupOriginalPST) CopyOriginalPST(source->_PSTName, backupPath);
          if (autoReplacePST) {
            targetPath = names.sourceDirectory;
            targetName = tempMigrationName;
          } else {
            targetPath = targetDirectory;
            targetName = names.migratedName;
          }
        }

        // 21.
        CheckFreeSpace(targetPath, source->_PSTName);
        SignalRefreshEvent();
        const bool sourceResult = BackupFile(targetPath, targetName);

        // 22.
        if (migration && sourceResult) {
          const std::string migrated = targetPath + "\\" + targetName;
          if (log != nullptr) log->SetMigrateFilename(migrated);
          if (autoReplacePST) {
            // The store service holds both files while their stores are open: the source and
            // the migrated target are done with, so they are released before the swap.
            source->ReleaseMAPIFolder();
            source->ReleaseMsgStore();
            if (OPST* target = _pstTargetArray->GetPSTFromName(migrated); target != nullptr) {
              target->ReleaseMAPIFolder();
              target->ReleaseMsgStore();
            }
            // One replacing rename in the source's directory: at every moment the source's path
            // holds the old file or the new one, never nothing (a delete and then a move would
            // leave no file there when the job dies or the move fails in between).
            if (!MoveFileExA(migrated.c_str(), source->_PSTName.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
              throw std::runtime_error(win32::LastErrorText());
            }
            if (log != nullptr) {
              log->SetMigrateFilename(source->_PSTName);
              log->SetSavePath(source->_PSTName);
              log->SetPSTSavePath();
            }
          } else if (!_bCorporate && addNewPSTToProfile) {
            OPST migratedStore(TAVTrace);
            migratedStore._PSTName = migrated;
            hr = AddPSTFileToProfile(migratedStore, pstProfileName);
            if (FAILED(hr)) {
              if (log != nullptr) {
                log->SetAddToProfile(false);
                log->UpdateLogPSTTreatedToDB();
              }
              TAVTrace->TRACE_ERROR("The target PST file cannot be added to the MAPI profile " +
                                    migrated +
                                    ". The PST file may be protected by a password or is corrupted ?");
              throw CannotAddPSTFileException(migrated);
            }
            if (log != nullptr) log->SetAddToProfile(true);
          }
        }

        // 23.
        if (!sourceResult) result = false;
        if (log != nullptr) {
          if (sourceResult) {
            log->SetResult(JobResult::OK);
          } else {
            log->SetResult(JobResult::KO);
            log->SetAllItemsMigrated(false);
          }
          log->SetStopRun(Now());
          log->UpdateLogPSTTreatedToDB();
        }

        // 24.
        SignalRefreshEvent();
        CloseRefreshEvent();
      } catch (const HaltJobException&) {
        // 28. The per-source step has recorded the halt; the job ends.
        throw;
      } catch (const std::exception& error) {
        // 27. The error ends this source only.
        TAVTrace->TRACE_ERROR(error.what());
        if (log != nullptr) {
          log->SetPSTResultKO();
          log->SetComment(error.what());
          log->SetStopRunDate(Now());
        }
      }
      // 25.
      TAVTrace->TRACE("loop to next PST");
    }

    // 26.
    hr = CloseMAPISession();
    if (FAILED(hr)) {
      TAVTrace->TRACE_EXIT_ERROR("KO while retrieving MAPI session");
      throw CannotGetMAPISessionException(ErrorTexts::kSessionNotRetrieved);
    }
    _stop.store(false);
    _isBackupRunning.store(false);
    MAPIDeInit();
    TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
    DeleteProfile(_profileName);
    TAVTrace->TRACE_EXIT();
    return result;
  } catch (const std::exception& error) {
    FailJob(error.what(), ErrorClassName(error));
    throw;
  } catch (...) {
    FailJob("unknown error", "unknown error class");
    throw;
  }
}

void PSTBackup::FailJob(const std::string& text, const std::string& origin,
                        const std::source_location& where) {
  // Wake the host, trace, leave the object idle; the caller passes the error on.
  SignalRefreshEvent();
  CloseRefreshEvent();
  TAVTrace->TRACE_EXIT_ERROR(text + " \r\n " + "(no call stack)" + " \r\n " + origin + " \r\n " +
                                 TAVTraceNetNS::OperationName(where.function_name()),
                             where);
  _isBackupRunning.store(false);
  _stop.store(false);
}

}  // namespace QuarvelBackup
