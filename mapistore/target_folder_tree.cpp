// Target folder trees: a backed-up folder lands in the target at the place it has in the
// source. The chain of folders from the source's top folder down to the folder is created
// (or opened, where it exists) under the target's top folder, with the same display names and
// container classes. Nothing is cached: each call walks the chain up to the top folder again.
#include <algorithm>
#include <string>

#include "engine/hex_text.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "mapistore/text_property.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {
namespace {

// Deeper chains than this come only from a damaged hierarchy (a cycle of parents).
constexpr ULONG kMaxFolderDepth = 1000;

bool SameBytes(const OwnedBinary& a, const OwnedBinary& b) {
  return a.cb() == b.cb() && std::equal(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin());
}

// A folder's display name, whole; absence is a failure.
HRESULT ReadFolderName(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* folder, std::string* name) {
  const HRESULT hr = GetTextProperty(folder, PR_DISPLAY_NAME_A, name);
  if (FAILED(hr)) trace->TRACE_ERROR("failed on HrGetOneProp for PR_DISPLAY_NAME");
  return hr;
}

// A folder's container class, whole; empty when absent.
HRESULT ReadFolderClass(const TAVTraceNetNS::TraceRef& trace, IMAPIFolder* folder, std::string* folderClass) {
  folderClass->clear();
  const HRESULT hr = GetTextProperty(folder, PR_CONTAINER_CLASS_A, folderClass);
  if (hr == MAPI_E_NOT_FOUND) {
    trace->TRACE("No folder class to be retrieved");
    return S_OK;
  }
  if (FAILED(hr)) {
    trace->TRACE_ERROR("failed on HrGetOneProp for PR_CONTAINER_CLASS");
    return hr;
  }
  trace->TRACE("Folder class: " + *folderClass);
  return hr;
}

}  // namespace

HRESULT PSTBackup::CreateMAPIFolder(const char* sourceDisplayName, const char* folderClass,
                                    IMAPIFolder* targetFolder, mapi::ComPtr<IMAPIFolder>* createdFolder) {
  TraceScope scope(TAVTrace);
  if (sourceDisplayName == nullptr || targetFolder == nullptr || createdFolder == nullptr) return E_INVALIDARG;
  TAVTrace->TRACE(std::string("Trying to create:") + sourceDisplayName);
  StopCheckpoint();

  TAVTrace->TRACE("create this one");
  HRESULT hr = targetFolder->CreateFolder(FOLDER_GENERIC, sourceDisplayName, nullptr, nullptr, OPEN_IF_EXISTS,
                                          createdFolder->Out());
  if (FAILED(hr)) {
    createdFolder->Reset();
    TAVTrace->TRACE_ERROR("folder creation did not worked !");
    return hr;
  }
  // The new folder's entry identifier shows that it is usable.
  OwnedBinary entryId;
  hr = GetEntryID(createdFolder->Get(), &entryId);
  if (FAILED(hr)) {
    createdFolder->Reset();
    TAVTrace->TRACE_ERROR("folder creation did not worked !");
    return hr;
  }
  // Written also when the folder existed already.
  if (folderClass != nullptr && *folderClass != '\0') {
    hr = SetTextProperty(createdFolder->Get(), PR_CONTAINER_CLASS_A, folderClass);
    if (FAILED(hr)) {
      createdFolder->Reset();
      TAVTrace->TRACE_ERROR(std::string("Cannot set the folder class ") + folderClass + ": " + HexResult(hr));
      return hr;
    }
  }
  TAVTrace->TRACE("folder created, continue");
  return hr;
}

HRESULT PSTBackup::CreateMAPIFolderTree(IMAPIFolder* sourceFolder, mapi::ComPtr<IMAPIFolder>* targetFolder,
                                        OPST& targetPST) {
  return MirrorFolderChain(sourceFolder, targetFolder, targetPST, 0);
}

HRESULT PSTBackup::MirrorFolderChain(IMAPIFolder* sourceFolder, mapi::ComPtr<IMAPIFolder>* targetFolder,
                                     OPST& targetPST, ULONG depth) {
  TraceScope scope(TAVTrace);
  if (sourceFolder == nullptr || targetFolder == nullptr) return E_INVALIDARG;
  targetFolder->Reset();
  if (_currentPSTSource == nullptr || _currentPSTSource->_msgStore == nullptr) {
    TAVTrace->TRACE_ERROR("No source store is open");
    return E_INVALIDARG;
  }

  TAVTrace->TRACE("retrieve the name");
  std::string name;
  HRESULT hr = ReadFolderName(TAVTrace, sourceFolder, &name);
  if (FAILED(hr)) {
    TAVTrace->TRACE("cannot get the PR_DISPLAY_NAME !");
    return hr;
  }

  TAVTrace->TRACE("get the parent of sourceFolder");
  OwnedBinary parentId;
  hr = GetParentFolderID(sourceFolder, &parentId);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Cannot retrieve the parent EID: failed");
    return hr;
  }
  const bool parentIsTop = SameBytes(parentId, _currentPSTSource->_rootMAPIFolderEID);
  if (!parentIsTop) {
    // A store's root folder is its own parent: the walk has left the top folder's subtree.
    OwnedBinary ownId;
    hr = GetEntryID(sourceFolder, &ownId);
    if (FAILED(hr)) return hr;
    if (SameBytes(parentId, ownId) || depth >= kMaxFolderDepth) {
      TAVTrace->TRACE_ERROR("The folder '" + name + "' does not lie below the top folder of the source");
      return MAPI_E_NOT_FOUND;
    }
  }

  if (name.empty()) return E_INVALIDARG;
  TAVTrace->TRACE("Trying to create: " + name);
  StopCheckpoint();

  std::string folderClass;
  if (parentIsTop) {
    TAVTrace->TRACE("the parent folder IS the root of PST folders");
    hr = ReadFolderClass(TAVTrace, sourceFolder, &folderClass);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("An error occured in a GetFolderClass call !");
      return hr;
    }
    hr = CreateMAPIFolder(name.c_str(), folderClass.c_str(), targetPST._rootMAPIFolder, targetFolder);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("Cannot create the folder " + name + " on the root of the PST: " + HexResult(hr));
      return hr;
    }
    TAVTrace->TRACE("first folder created on the root of the PST");
  } else {
    TAVTrace->TRACE("the parent folder IS NOT the root of PST folders");
    mapi::ComPtr<IMAPIFolder> sourceParent;
    hr = OpenMapiFolder(_currentPSTSource->_msgStore, parentId.cb(), reinterpret_cast<LPENTRYID>(parentId.lpb()),
                        &sourceParent);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("Cannot open a folder: abort !");
      return hr;
    }
    mapi::ComPtr<IMAPIFolder> targetParent;
    hr = MirrorFolderChain(sourceParent.Get(), &targetParent, targetPST, depth + 1);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("recursive call to CreateMAPIFolder failed !!!");
      return hr;
    }
    TAVTrace->TRACE("all previous folders in hierarchy where created, can now create this one");
    hr = ReadFolderClass(TAVTrace, sourceFolder, &folderClass);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("An error occured in a GetFolderClass call !");
      return hr;
    }
    hr = CreateMAPIFolder(name.c_str(), folderClass.c_str(), targetParent.Get(), targetFolder);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("Cannot create the folder " + name + ": " + HexResult(hr));
      return hr;
    }
  }
  TAVTrace->TRACE("folder created, continue");
  return hr;
}

HRESULT PSTBackup::GetParentFolderID(IMAPIFolder* mapiFolder, OwnedBinary* entryID) {
  TraceScope scope(TAVTrace);
  if (mapiFolder == nullptr || entryID == nullptr) return E_INVALIDARG;
  const HRESULT hr = GetBinaryProperty(mapiFolder, PR_PARENT_ENTRYID, entryID);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR(hr == MAPI_E_NOT_ENOUGH_MEMORY ? "MAPIAllocateBuffer failed"
                                                          : "failed on HrGetOneProp for PR_PARENT_ENTRYID");
  }
  return hr;
}

}  // namespace QuarvelBackup
