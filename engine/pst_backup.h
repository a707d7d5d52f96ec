// PSTBackup: the backup engine's job object and its only entry point for a host.
//
// A host builds one job object with its trace object, then calls Backup on a job thread of its
// own with the source PST paths and, per source, an optional job-log record. The job creates a
// temporary MAPI profile, puts the sources into it one after the other, hands each source to the
// per-source step and deletes the profile at the end. A host control thread may call
// StopRunningJob at any time; the job thread halts at its next stop checkpoint with
// HaltJobException. Errors reach the host as the classes of engine/job_errors.h.
//
// The job object runs one job at a time and may run several jobs one after the other; every way
// out of Backup leaves it idle (no job running, no halt requested).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "engine/pst_array.h"
#include "host/log_pst_treated.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/com_ptr.h"
#include "platform/mapi/mapi_types.h"
#include "platform/win32/datetime.h"
#include "platform/win32/win32_types.h"

class IMAPISession;
class IMAPIProp;
class IMsgServiceAdmin;

namespace QuarvelBackup {

class OPST;
class EID;
class EIDs;
struct FolderParams;

class PSTBackup {
 public:
  // Default name of the host's refresh event.
  static constexpr const char* kDefaultRefreshEvent = "QUARVELREFRESHEVENT";

  // Job kinds (_typeBackup).
  static constexpr std::int32_t kBackupJob = 0;
  static constexpr std::int32_t kMigrationJob = 1;

  // REQUIRES for every constructor: a trace object (std::invalid_argument otherwise).
  // A backup job; an empty refreshEventString selects the default event name.
  PSTBackup(TAVTraceNetNS::TraceRef TAVTraceObject, bool CorporateMode,
            const std::string& refreshEventString);
  // A job of kind bType (kBackupJob or kMigrationJob; std::invalid_argument otherwise).
  PSTBackup(TAVTraceNetNS::TraceRef TAVTraceObject, std::int32_t bType, bool CorporateMode);
  PSTBackup(TAVTraceNetNS::TraceRef TAVTraceObject, bool CorporateMode);
  explicit PSTBackup(TAVTraceNetNS::TraceRef TAVTraceObject);
  ~PSTBackup();

  PSTBackup(const PSTBackup&) = delete;
  PSTBackup& operator=(const PSTBackup&) = delete;

  // Runs one job over the source PST files `pstSources` (Windows paths; empty entries are
  // skipped). `pstLog` gives the host's log record of each source, same index; it is used only
  // when it has as many entries as pstSources (a null entry: that source has no record).
  // Returns false when pstSources is empty, when a source file does not exist or when the
  // per-source step returned false for a source; true otherwise. A source that fails with an
  // error is reported in its log record and the other sources go on; errors of the job and a
  // halt are raised to the caller. REQUIRES: no other Backup call runs on this object
  // (std::logic_error otherwise, the running job untouched).
  //
  // Backup job: the marked folders (or whole store) of each source are copied into target PST
  // files under backupPath. Migration job: each source is copied into a new Unicode PST file,
  // named after the source ("Mail.pst" gives "Mail_2003.pst") in targetDirectory, or under a
  // temporary name in the source's own directory and then moved over the source
  // (autoReplacePST); backupOriginalPST first copies the source, date-stamped, into backupPath;
  // addNewPSTToProfile adds the new file to the mail profile pstProfileName (never when the
  // job object is in CorporateMode). Every source's names and checks come from its own path.
  bool Backup(const std::vector<std::string>& pstSources,
              const std::vector<std::shared_ptr<QuarvelCore::LogPSTTreated>>& pstLog,
              std::int64_t TotalPSTsSize, bool OverwriteBackup, bool ConstructPath,
              const std::string& backupPath, bool autoReplacePST, const std::string& targetDirectory,
              bool backupOriginalPST, bool addNewPSTToProfile, const std::string& pstProfileName);
  // A backup job without migration options (TotalPSTsSize 0).
  bool Backup(const std::vector<std::string>& pstSources,
              const std::vector<std::shared_ptr<QuarvelCore::LogPSTTreated>>& pstLog,
              bool OverwriteBackup, bool ConstructPath, const std::string& backupPath);

  // Asks the running job to halt at its next stop checkpoint and returns at once; callable from
  // any thread. When no job runs, raises HaltJobException to the caller (and clears any halt
  // request, so that a later job is not affected).
  void StopRunningJob(const TAVTraceNetNS::TraceRef& TAVTrace);

  // Observers for the host and for tests.
  bool IsBackupRunning() const { return _isBackupRunning.load(); }
  bool IsStopRequested() const { return _stop.load(); }
  std::int32_t TypeBackup() const { return _typeBackup; }
  bool CorporateMode() const { return _bCorporate; }
  const std::string& RefreshEventName() const { return _refreshEventString; }
  const std::string& ProfileName() const { return _profileName; }

 protected:
  // ---- State shared with the operations of the per-source step, the MAPI session, profile
  // and store operations, the folder passes and the message copy (members of this class
  // defined in engine/, mapistore/, folders/ and copy/).

  // The halt request (StopRunningJob sets it, checkpoints act on it).
  bool Stop() const { return _stop.load(); }
  // A stop checkpoint: when a halt was requested, traces "Stop job has been asked !", clears the
  // request (and the running flag when clearRunning) and raises HaltJobException.
  void StopCheckpoint(bool clearRunning = true);

  // The current local time as a tick count (100 ns since 1 January of the year 1).
  static std::int64_t Now();

  // Opens the refresh event when it is not open (and openIfNeeded), then sets it; skipped when
  // the host has not created the event.
  void SignalRefreshEvent(bool openIfNeeded = true);
  // Closes the refresh event's handle and forgets it.
  void CloseRefreshEvent();

  // ---- Source file operations (engine/source_file_operations.cpp).

  // The source access probe for `pst`: false only when the file does not exist (its log record
  // then shows the failure); sets the record's _accessFlags and _readOnly.
  bool PSTFileAccessible(OPST& pst);
  // BackupPath + "\" + BackupName (one backslash only).
  static std::string ComputeDefaultBackupPath(const std::string& BackupPath,
                                              const std::string& BackupName, bool overwrite);
  // Bytes free for the caller on the volume of Path (0 when unknown).
  double GetFreeSpaceAvailable(const std::string& Path);
  // Raises NotEnoughFreeSpaceException when less than twice the source's size is free.
  void CheckFreeSpace(const std::string& backupPath, const std::string& sourcePath);
  // The date-stamped copy of sourcePath into backupPath; returns the copy's path.
  std::string CopyOriginalPST(const std::string& sourcePath, const std::string& backupPath);

  // ---- MAPI session lifecycle, temporary profile, adding PST files and source replacement
  // (mapistore/).

  // MAPI session lifecycle. OpenMAPISession gives MAPI_E_NOT_INITIALIZED before MAPIInit.
  HRESULT MAPIInit();
  void MAPIDeInit();
  HRESULT OpenMAPISession(const std::string& profileName);
  HRESULT CloseMAPISession();
  // Temporary profile.
  bool CreateProfile(const std::string& szProfile);
  bool DeleteProfile(const std::string& profileName);
  // Adding a PST file to a profile (sets pst._MAPI_SERVICE_UID on success).
  HRESULT AddPSTFileToProfile(OPST& pst, const std::string& profileName);
  // Source replacement: re-points the profile's PST service to pstSource and opens its store
  // and top folder; raises AddSourcePSTException or CannotAddPSTFileException.
  HRESULT ReplaceSourcePST(OPST* pstSource);

  // ---- Profile services, stores and target folders (mapistore/). Results are MAPI codes;
  // out entry identifiers are new MAPI buffers owned by the OwnedBinary, out folders new
  // references owned by the ComPtr. Operations documented "raises" throw the job errors of
  // engine/job_errors.h instead of returning a failure.

  // The identifiers of the PST services ("MSPST MS", "MSUPST MS") of lpSvcAdmin's profile in
  // table order: *uidsOut is replaced (it grows as needed) and *nbUIDS receives the count.
  // E_INVALIDARG for a null argument; E_FAIL when the table gives no row set.
  HRESULT GetPSTUIDS(IMsgServiceAdmin* lpSvcAdmin, std::vector<MAPIUID>* uidsOut, ULONG* nbUIDS);
  // 1 when pstfile's service section in the temporary profile marks an 8-bit file (and
  // whenever that cannot be told), 0 for a Unicode file. Never fails.
  LONG GetPSTVersion(const OPST& pstfile);
  // Opens the store of pst's service (_MAPI_SERVICE_UID) through the job's session with the
  // source access (_accessFlags; a migration source without MDB_WRITE, which sets _readOnly)
  // or the target access (MDB_WRITE | MAPI_BEST_ACCESS), and its top folder; sets _msgStoreEID, _msgStore, _rootMAPIFolder, _rootMAPIFolderEID. A source
  // with a display name sets _sourcePSTDisplayName; a target is renamed "Backup archive of "
  // + that name. MAPI_E_NOT_FOUND when the service or its provider is not in the profile.
  HRESULT OpenPSTMsgStoreFromMAPIUD(OPST& pst, bool isSource);
  // Opens again whatever of a target record's store and top folder is not open.
  HRESULT ReOpenPSTMessageStore(OPST& pst);
  // The store's top folder (PR_IPM_SUBTREE_ENTRYID) and its entry identifier.
  HRESULT OpenRootMapiFolder(IMsgStore* lppMDB, mapi::ComPtr<IMAPIFolder>* rootFolder,
                             OwnedBinary* entryID);
  // A folder of the store by entry identifier (MAPI_BEST_ACCESS).
  HRESULT OpenMapiFolder(IMsgStore* lppMDB, ULONG size, LPENTRYID entryID,
                         mapi::ComPtr<IMAPIFolder>* openedFolder);
  // PR_ENTRYID of a folder or store.
  HRESULT GetEntryID(IMAPIProp* object, OwnedBinary* entryID);
  // The default target file of a source: _backupPath + _backupName, cached in
  // _defaultTargetPST; with _ConstructPath the source's directory is first mirrored (and
  // created) below the backup directory. Raises CanNotCreateBackupDirectoryException.
  std::string GetDefaultTargetPSTName(OPST& pstSource);
  // AddNewPST between traces.
  HRESULT AddTargetPST(OPST& oPST);
  // Attaches a target file to the temporary profile (creating an empty PST when there is none)
  // and opens its store and top folder. Raises SourcePSTAlreadyInUNICODEFormatException,
  // CannotAddPSTFileException or CannotGetMAPIMsgStorePtrException.
  HRESULT AddNewPST(OPST& oPSTSource);
  // Appends " - 2003" to the store's display name; 0 and no change when it has none.
  HRESULT ChangeTargetTopFolderName(IMsgStore* mapiMDB);
  // Points the service PSTsvUID of profileName at pst._PSTName (ConfigureMsgService).
  HRESULT ReplacePSTFileFromUID(const OPST& pst, const std::string& profileName, const MAPIUID* PSTsvUID);
  // Creates (or opens, when it exists) the subfolder sourceDisplayName of targetFolder and
  // writes folderClass (when not null nor empty) as its container class. Raises
  // HaltJobException on a halt request.
  HRESULT CreateMAPIFolder(const char* sourceDisplayName, const char* folderClass,
                           IMAPIFolder* targetFolder, mapi::ComPtr<IMAPIFolder>* createdFolder);
  // Mirrors the chain of folders from the current source's top folder down to sourceFolder
  // under targetPST's top folder; *targetFolder is sourceFolder's counterpart.
  // REQUIRES: targetPST._rootMAPIFolder open, _currentPSTSource's store and top folder open.
  // MAPI_E_NOT_FOUND when the chain reaches the store's root without meeting the top folder.
  // Raises HaltJobException on a halt request.
  HRESULT CreateMAPIFolderTree(IMAPIFolder* sourceFolder, mapi::ComPtr<IMAPIFolder>* targetFolder,
                               OPST& targetPST);
  // PR_PARENT_ENTRYID of a folder.
  HRESULT GetParentFolderID(IMAPIFolder* mapiFolder, OwnedBinary* entryID);

  // ---- Folder settings and the list of folders to back up (folders/). Every reader returns
  // E_INVALIDARG for a null argument without touching the store. Absent marking properties
  // give their default (false, target text untouched) and S_OK; a PT_LONG flag stored with a
  // value other than 0 or 1 gives MAPI_E_NOT_FOUND and leaves its out value untouched. Texts
  // are kept whole.

  // PR_HOLLIN, PR_HOLLIN_EXCLUDEATT, PR_HOLLIN_ADDINFO (false without reading when _readOnly),
  // PR_HOLLIN_INCLUDESUB, PR_HOLLIN_NOBACKUP, presence of PR_PSTPLUGIN.
  HRESULT CheckHollinOnFolder(IMAPIFolder* folder, bool* value);
  HRESULT CheckDeleteAttachmentsProp(IMAPIFolder* folder, bool* value);
  HRESULT CheckAddInfosProp(IMAPIFolder* folder, bool* value);
  HRESULT CheckIncludeSubFoldProp(IMAPIFolder* folder, bool* value);
  HRESULT CheckNoBackupProp(IMAPIFolder* folder, bool* value);
  HRESULT CheckPSTPluginOnRoot(IMAPIFolder* rootFolder, bool* value);
  // PR_HOLLIN_PSTFILE into *target (untouched when absent).
  HRESULT GetTargetPSTNameProp(IMAPIFolder* folder, std::string* target);
  // PR_DISPLAY_NAME_A of a folder or store; absence is a failure.
  HRESULT GetDisplayName(IMAPIProp* object, std::string* name);
  // PR_CONTAINER_CLASS_A into *folderClass (untouched when absent).
  HRESULT GetFolderClass(IMAPIFolder* folder, std::string* folderClass);
  // The six settings of `folder`, read in a fixed order up to the first failure; *params is
  // reset first, so after a failure it holds the settings read before it.
  HRESULT GetFolderParams(IMAPIFolder* folder, FolderParams* params);
  // Appends one EID per folder listed in rootFolder's PR_HOLLIN_FOLDERSEID (S_OK and nothing
  // appended when it is absent).
  HRESULT GetBackupFoldersEIDs(IMAPIFolder* rootFolder, EIDs* eids);
  // Appends one EID per whole 24-byte entry of a PR_HOLLIN_FOLDERSEID value.
  HRESULT AppendListedFolders(std::span<const BYTE> value, EIDs* eids);

  // ---- Folder passes and folder backup (folders/). Results are MAPI codes; the job errors
  // they raise pass on unchanged after being recorded on the starting folder's log record.

  // Counters shared by the recursion of one starting folder: folders entered, messages
  // examined, bytes of the target folders (summed in 64 bits).
  struct FolderCounters {
    std::int64_t folders = 0;
    std::int64_t items = 0;
    std::uint64_t size = 0;
  };
  // The listed-folders pass over _currentPSTSource->_EIDsToBackup: S_OK, or the code of the
  // last folder that failed (MAPI_E_UNABLE_TO_COMPLETE for one ended by an error).
  HRESULT BackupFromEIDs();
  // The marked-folders walk below `folder` (the whole-store pass when _backupAllPST).
  HRESULT SeekFoldersToBackup(IMAPIFolder* folder);
  // The whole-store pass: topFolder and its whole tree into one target file.
  HRESULT BackupAllFolders(IMAPIFolder* topFolder);
  // One starting folder under its own settings.
  HRESULT BackupCurrentFolder(IMAPIFolder* sourceFolder, const std::string& displayName, EID* eid);
  // The recursive copy of sourceFolder into targetFolder under `params`.
  HRESULT BackupFolder(IMAPIFolder* sourceFolder, IMAPIFolder* targetFolder, FolderCounters* counters,
                       const FolderParams& params, EID* eid);
  // The folder log record of a starting folder (nothing without a store log record); `known`
  // settings are used when given, else read from the folder.
  HRESULT OpenFolderLog(IMAPIFolder* folder, const std::string& displayName, EID& eid, const FolderParams* known);
  void CloseFolderLog(EID& eid, HRESULT result);
  // The target file of a starting folder (raises SourceAndTargetAreSameFile), noted in the
  // log records.
  std::string TargetFileOf(const FolderParams& params, EID* eid);
  // The target record of targetFile, created and attached or reopened; raises
  // CannotAddPSTFileException.
  OPST& OpenTargetStore(const std::string& targetFile);
  // A LogPSTDetails record for the current source, when it has a log record.
  void LogPSTDetails(const std::string& displayName, const FolderCounters& counters);

  // ---- Message copy and target post-processing (copy/).

  // Copies the messages of sourceFolder not yet listed in targetFolder's key list, then writes
  // the list back. *iItemCount grows by one per message examined. Raises HaltJobException.
  HRESULT CopyItems(IMAPIFolder* sourceFolder, IMAPIFolder* targetFolder, std::int64_t* iItemCount,
                    std::int64_t iFolderCount, EID* folderEID);
  // Removes every attachment of the target folder's messages when deleteAttachments, then adds
  // the sizes of all its messages to *folderSize. Raises HaltJobException.
  HRESULT DelFolderAttachsAndGetSomeInfos(IMAPIFolder* mapiFolder, std::uint64_t* folderSize,
                                          bool deleteAttachments);
  // Writes PR_HOLLIN_FOLDERSIZE (decimal) and PR_HOLLIN_LASTDATE onto a source folder, saved.
  HRESULT SetInfos(IMAPIFolder* mapiFolder, std::uint64_t size, const char* date);
  // "year/month/day/hour/minute", decimal without leading zeros.
  static std::string BackupDateText(const SYSTEMTIME& when);
  // Removes every attachment of the message named by a contents row, then saves it once.
  HRESULT DeleteMessageAttachments(IMAPIFolder* mapiFolder, const SRow& row);
  // Progress of a starting folder: its percentage (from the items and folders done and its
  // counted _nbMaxItems, 5% while uncounted) in its log record, and the stop-date estimates
  // from the bytes copied (every 50 MiB, while the refresh event can be opened).
  void ReportFolderPercent(std::int64_t items, std::int64_t folders, EID* eid);
  void ReportStopDates(std::int64_t messageSize);
  // PR_MESSAGE_SIZE of a row's column (0 when the column holds anything else).
  static std::int64_t RowMessageSize(const SRow& row, ULONG column);

  // ---- Operations of later layers; see engine/pending_operations.cpp.

  // ---- The per-source step (engine/backup_file.cpp): the pass chosen by the store's
  // configuration for _currentPSTSource. False when the listed-folders pass failed or the top
  // folder's settings could not be read; raises the errors of the passes after closing the
  // MAPI session.
  bool BackupFile(const std::string& BackupPath, const std::string& BackupName);

  // ---- Fields.
  std::string _refreshEventString;
  TAVTraceNetNS::TraceRef TAVTrace;
  std::atomic<bool> _isBackupRunning{false};
  std::atomic<bool> _stop{false};
  char* _pstDisplayName = nullptr;
  std::string _pstFilepath;
  std::shared_ptr<OPST> _currentPSTSource;
  std::unique_ptr<PSTArray> _pstSources;
  std::unique_ptr<PSTArray> _pstTargetArray;
  IMAPISession* _lpMAPISession = nullptr;
  bool _readOnly = false;
  bool _bMAPIInitialized = false;
  std::int32_t _typeBackup = kBackupJob;
  bool _bCorporate = false;
  std::int64_t _iCurrentSize = 0;
  std::int32_t _iIntervalCount = 1;
  std::int64_t _iStartTimeSpan = 0;
  std::int64_t _iCurrentTotalPSTsSize = 0;
  std::int64_t _iTotalPSTsSize = 0;
  std::int64_t _iLogStartedTimeSpan = 0;
  HANDLE _hRefreshEvent = nullptr;
  std::string _profileName;
  std::string _sourcePSTDisplayName;

 private:
  // CreateMAPIFolderTree for a folder `depth` levels above the one first asked for; a chain
  // deeper than any real hierarchy ends with MAPI_E_NOT_FOUND (mapistore/).
  HRESULT MirrorFolderChain(IMAPIFolder* sourceFolder, mapi::ComPtr<IMAPIFolder>* targetFolder,
                            OPST& targetPST, ULONG depth);
  // The job's failure handling before an error leaves Backup (traced as the exit of `where`).
  void FailJob(const std::string& text, const std::string& origin,
               const std::source_location& where = std::source_location::current());
  void Initialize(TAVTraceNetNS::TraceRef TAVTraceObject, std::int32_t bType, bool CorporateMode,
                  const std::string& refreshEventString);
};

// A migration job: each source is copied into a new Unicode PST file.
class PSTMigrate : public PSTBackup {
 public:
  PSTMigrate(TAVTraceNetNS::TraceRef TAVTraceObject, bool CorporateMode);
};

}  // namespace QuarvelBackup
