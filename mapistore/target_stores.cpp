// Target stores: the default target file of a source, attaching a target file to the
// temporary profile and opening it, and the " - 2003" suffix of migration targets.
#include <string>

#include "engine/hex_text.h"
#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "mapistore/text_property.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/files.h"
#include "platform/win32/last_error.h"

namespace QuarvelBackup {
namespace {

constexpr const char* kMigrationNameSuffix = " - 2003";

// The directory of a source mirrored below the backup directory: the path up to its last
// backslash without drive colons (C:\Mail\ gives C\Mail\); for a network path the whole path
// without its doubled backslashes (\\server\share\f.pst gives server\share\f.pst).
std::string MirroredDirectory(const std::string& path) {
  std::string relative;
  if (path.starts_with("\\\\")) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '\\') {
        ++i;
        continue;
      }
      relative += path[i];
    }
    return relative;
  }
  const std::size_t last = path.rfind('\\');
  const std::string directory = last == std::string::npos ? std::string() : path.substr(0, last + 1);
  for (const char c : directory) {
    if (c != ':') relative += c;
  }
  return relative;
}

}  // namespace

std::string PSTBackup::GetDefaultTargetPSTName(OPST& pstSource) {
  TraceScope scope(TAVTrace);
  if (pstSource._ConstructPath && pstSource._defaultTargetPST.empty()) {
    const std::string relative = MirroredDirectory(pstSource._PSTName);
    _pstFilepath = relative;
    std::string& directory = _typeBackup == kMigrationJob ? pstSource._targetDirectory : pstSource._backupPath;
    if (!directory.ends_with('\\')) directory += '\\';
    directory += relative;
    TAVTrace->TRACE("Create the directory " + directory);
    if (!win32::CreateDirectoryWithParents(directory.c_str())) {
      TAVTrace->TRACE_ERROR(win32::LastErrorText());
      _isBackupRunning.store(false);
      TAVTrace->TRACE("Deleting profile '" + _profileName + "'");
      DeleteProfile(_profileName);
      throw CanNotCreateBackupDirectoryException(pstSource._backupPath);
    }
  }
  if (pstSource._defaultTargetPST.empty()) {
    pstSource._defaultTargetPST =
        ComputeDefaultBackupPath(pstSource._backupPath, pstSource._backupName, pstSource._OverwriteBackup);
  }
  TAVTrace->TRACE("Default target: " + pstSource._defaultTargetPST);
  return pstSource._defaultTargetPST;
}

HRESULT PSTBackup::AddTargetPST(OPST& oPST) {
  TraceScope scope(TAVTrace);
  return AddNewPST(oPST);
}

HRESULT PSTBackup::AddNewPST(OPST& oPSTSource) {
  TraceScope scope(TAVTrace);
  HRESULT hr = AddPSTFileToProfile(oPSTSource, _profileName);
  if (FAILED(hr)) {
    if (_typeBackup == kMigrationJob && hr == MAPI_E_INVALID_PARAMETER) {
      TAVTrace->TRACE_ERROR("The source PST file is already in outlook 2003 format (UNICODE). Error n° " +
                            HexResult(hr));
      throw SourcePSTAlreadyInUNICODEFormatException(ErrorTexts::AlreadyUnicode(hr));
    }
    TAVTrace->TRACE_ERROR("The target PST file cannot be added to the MAPI profile. Error n° " + HexResult(hr) +
                          ". The PST file may be protected by a password or is corrupted ?");
    // The path, and why when another process holds the file: a second job writing the same
    // target finds it in use by the first.
    throw CannotAddPSTFileException(oPSTSource._PSTName + ErrorTexts::InUseNote(oPSTSource._PSTName, hr));
  }
  hr = OpenPSTMsgStoreFromMAPIUD(oPSTSource, false);
  if (FAILED(hr)) {
    const std::string text = ErrorTexts::TargetStoreNotRetrieved(hr);
    TAVTrace->TRACE_ERROR(text);
    throw CannotGetMAPIMsgStorePtrException(text);
  }
  return hr;
}

HRESULT PSTBackup::ChangeTargetTopFolderName(IMsgStore* mapiMDB) {
  TraceScope scope(TAVTrace);
  if (mapiMDB == nullptr) return E_INVALIDARG;
  std::string name;
  HRESULT hr = GetTextProperty(mapiMDB, PR_DISPLAY_NAME_A, &name);
  if (hr == MAPI_E_NOT_FOUND) return S_OK;
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed on HrGetOneProp for PR_DISPLAY_NAME: " + HexResult(hr));
    return hr;
  }
  if (!name.empty()) {
    hr = SetTextProperty(mapiMDB, PR_DISPLAY_NAME_A, name + kMigrationNameSuffix);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("failed on HrSetOneProp for PR_DISPLAY_NAME: " + HexResult(hr));
      return hr;
    }
  }
  return hr;
}

}  // namespace QuarvelBackup
