// The readers of a source folder's marking properties and the settings record built from
// them. Absent marking properties and an absent container class are never failures: each
// reader then delivers its default. Texts are kept whole, whatever their length.
#include <optional>
#include <string>

#include "engine/pst_backup.h"
#include "folders/folder_params.h"
#include "folders/marking_values.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// Reads the marking properties one by one with HrGetOneProp and gathers them into a FolderParams.
// The flag checks go through ReadFlag, which turns absence into false and judges a stored value by
// its FlagKind. The text readers write the caller's string only when the property was read.
// GetFolderParams resets the record, calls the readers in turn and stops at the first failure, so
// after a failure the record can be partly filled.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// The text of a PT_STRING8 value; empty for a null pointer.
std::string TextOf(const SPropValue& value) { return value.Value.lpszA != nullptr ? value.Value.lpszA : ""; }

// How a stored value becomes a flag: Long accepts only 0 and 1, Boolean takes any nonzero value as
// true, and Presence ignores the value, so that even a stored 0 gives true.
enum class FlagKind { Long, Boolean, Presence };

// One marking flag of `folder`: absent gives false and S_OK; a PT_LONG value other than 0 or 1
// gives MAPI_E_NOT_FOUND. *value is written only on success.
HRESULT ReadFlag(const TAVTraceNetNS::TraceRef& trace, IMAPIProp* folder, bool* value, ULONG tag,
                 const char* name, FlagKind kind, bool traceStatus) {
  if (folder == nullptr || value == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> prop;
  HRESULT hr = HrGetOneProp(folder, tag, prop.Out());
  bool result = false;
  if (hr == MAPI_E_NOT_FOUND) {
    // Absence must become S_OK here because hr is also the return value: left as MAPI_E_NOT_FOUND
    // it would make GetFolderParams fail for every folder that lacks one of the flags.
    hr = S_OK;
  } else if (FAILED(hr)) {
    trace->TRACE_ERROR(std::string("failed on HrGetOneProp for ") + name);
    return hr;
  } else if (kind == FlagKind::Presence) {
    result = true;
  } else if (kind == FlagKind::Boolean) {
    result = BooleanFlagValue(*prop);
  } else {
    const std::optional<bool> flag = LongFlagValue(*prop);
    // A stored 2, for example, ends here with MAPI_E_NOT_FOUND. Callers see that as a failure,
    // whereas an absent property has already been turned into S_OK above. The caller's *value
    // keeps its former content.
    if (!flag.has_value()) {
      trace->TRACE_ERROR(std::string("failed on HrGetOneProp for ") + name + ": unknown property value");
      return MAPI_E_NOT_FOUND;
    }
    result = *flag;
  }
  *value = result;
  if (traceStatus) trace->TRACE(std::string(name) + " status: " + TrueFalse(result));
  return hr;
}

}  // namespace

HRESULT PSTBackup::CheckHollinOnFolder(IMAPIFolder* folder, bool* value) {
  return ReadFlag(TAVTrace, folder, value, PR_HOLLIN, "PR_HOLLIN", FlagKind::Long, true);
}

HRESULT PSTBackup::CheckDeleteAttachmentsProp(IMAPIFolder* folder, bool* value) {
  return ReadFlag(TAVTrace, folder, value, PR_HOLLIN_EXCLUDEATT, "PR_HOLLIN_EXCLUDEATT", FlagKind::Long, false);
}

HRESULT PSTBackup::CheckAddInfosProp(IMAPIFolder* folder, bool* value) {
  // Checked here as well as in ReadFlag, because the read-only branch writes *value without ever
  // reaching ReadFlag.
  if (folder == nullptr || value == nullptr) return E_INVALIDARG;
  if (_readOnly) {
    // Nothing can be written back onto a source opened read-only.
    TAVTrace->TRACE("Read Only Access to the PST file");
    *value = false;
    return S_OK;
  }
  // Reached only for a writable source. In a read-only one the property is not even read, so an
  // unusable stored value cannot make this check fail there.
  return ReadFlag(TAVTrace, folder, value, PR_HOLLIN_ADDINFO, "PR_HOLLIN_ADDINFO", FlagKind::Long, false);
}

HRESULT PSTBackup::CheckIncludeSubFoldProp(IMAPIFolder* folder, bool* value) {
  return ReadFlag(TAVTrace, folder, value, PR_HOLLIN_INCLUDESUB, "PR_HOLLIN_INCLUDESUB", FlagKind::Boolean, true);
}

HRESULT PSTBackup::CheckNoBackupProp(IMAPIFolder* folder, bool* value) {
  return ReadFlag(TAVTrace, folder, value, PR_HOLLIN_NOBACKUP, "PR_HOLLIN_NOBACKUP", FlagKind::Boolean, true);
}

HRESULT PSTBackup::CheckPSTPluginOnRoot(IMAPIFolder* rootFolder, bool* value) {
  return ReadFlag(TAVTrace, rootFolder, value, PR_PSTPLUGIN, "PR_PSTPLUGIN", FlagKind::Presence, false);
}

// When the property is absent, *target is left untouched and S_OK is returned, so a caller that
// wants "no target" as an empty string must pass in an empty one.
HRESULT PSTBackup::GetTargetPSTNameProp(IMAPIFolder* folder, std::string* target) {
  if (folder == nullptr || target == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(folder, PR_HOLLIN_PSTFILE, prop.Out());
  if (hr == MAPI_E_NOT_FOUND) {
    TAVTrace->TRACE("No pst target");
    return S_OK;
  }
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed on HrGetOneProp for PR_HOLLIN_PSTFILE");
    return hr;
  }
  *target = TextOf(*prop);
  TAVTrace->TRACE("PST target: " + *target);
  return hr;
}

// The one reader here for which absence is a failure: MAPI_E_NOT_FOUND goes back to the caller,
// and the folder passes stop when they cannot get a name.
HRESULT PSTBackup::GetDisplayName(IMAPIProp* object, std::string* name) {
  if (object == nullptr || name == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(object, PR_DISPLAY_NAME_A, prop.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed on HrGetOneProp for PR_DISPLAY_NAME");
    return hr;
  }
  *name = TextOf(*prop);
  TAVTrace->TRACE("Display name: " + *name);
  return hr;
}

// As with the target file, an absent class returns S_OK and leaves the caller's string unchanged.
HRESULT PSTBackup::GetFolderClass(IMAPIFolder* folder, std::string* folderClass) {
  if (folder == nullptr || folderClass == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(folder, PR_CONTAINER_CLASS_A, prop.Out());
  if (hr == MAPI_E_NOT_FOUND) {
    TAVTrace->TRACE("No folder class to be retrieved");
    return S_OK;
  }
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed on HrGetOneProp for PR_CONTAINER_CLASS");
    return hr;
  }
  *folderClass = TextOf(*prop);
  TAVTrace->TRACE("Folder class: " + *folderClass);
  return hr;
}

// Fills the record from six properties. A single unusable flag makes the whole call fail, so
// callers must test the result before relying on the record.
HRESULT PSTBackup::GetFolderParams(IMAPIFolder* folder, FolderParams* params) {
  TAVTrace->TRACE_ENTER();
  if (folder == nullptr || params == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("No folder");
    return E_INVALIDARG;
  }
  *params = FolderParams{};
  // Keeps each failing exit paired with the TRACE_ENTER above and hands back the reader's own
  // error code.
  auto fail = [&](HRESULT hr, const char* text) {
    TAVTrace->TRACE_EXIT_ERROR(text);
    return hr;
  };

  std::string target;
  HRESULT hr = GetTargetPSTNameProp(folder, &target);
  if (FAILED(hr)) return fail(hr, "An error occured while trying to retrieve!");
  // An absent property and a stored empty text end alike: _PSTTarget stays empty.
  if (!target.empty()) {
    params->_PSTTarget = target;
    TAVTrace->TRACE("pstTarget : " + target);
  }

  // The readers write straight into the record. Since ReadFlag writes only on success, a flag
  // whose read fails keeps the false it got from the reset.
  hr = CheckIncludeSubFoldProp(folder, &params->_recurseSubFolders);
  if (FAILED(hr)) return fail(hr, "An error occured while trying to retrieve recurse info!");
  TAVTrace->TRACE(std::string("include sufolders : ") + TrueFalse(params->_recurseSubFolders));

  hr = CheckNoBackupProp(folder, &params->_noBackup);
  if (FAILED(hr)) return fail(hr, "An error occured while trying to retrieve backup info!");
  TAVTrace->TRACE(std::string("no backup : ") + TrueFalse(params->_noBackup));

  // A folder without a mark gives false and the reading goes on; a mark of 2 would fail the call
  // and leave the two settings below unread.
  hr = CheckHollinOnFolder(folder, &params->_hollin);
  if (FAILED(hr)) return fail(hr, "An error occured while trying to retrieve inheritinfo!");

  hr = CheckDeleteAttachmentsProp(folder, &params->_deleteAttachments);
  if (FAILED(hr)) return fail(hr, "An error occured while reading the folder deleteAttachment property.");
  TAVTrace->TRACE(std::string("delete Attachments : ") + TrueFalse(params->_deleteAttachments));

  hr = CheckAddInfosProp(folder, &params->_addInfos);
  if (FAILED(hr)) return fail(hr, "An error occured while reading the folderadd info property.");
  TAVTrace->TRACE(std::string("add Infos : ") + TrueFalse(params->_addInfos));

  TAVTrace->TRACE_EXIT();
  return hr;
}

}  // namespace QuarvelBackup
