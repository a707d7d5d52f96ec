#include "copy/source_folder_key_container.h"

#include <exception>
#include <stdexcept>

#include "copy/tool_box.h"
#include "engine/hex_text.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

SourceFolderKeyContainer::SourceFolderKeyContainer(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)) {}

bool SourceFolderKeyContainer::Insert(std::unique_ptr<SourceFolderKey> key) {
  std::string text = key->ToString();
  return _keys.try_emplace(std::move(text), std::move(key)).second;
}

HRESULT SourceFolderKeyContainer::AddKey(std::unique_ptr<SourceFolderKey> key) {
  if (key == nullptr) return S_OK;
  const std::string text = key->ToString();
  if (!Insert(std::move(key))) TAVTrace->TRACE_ERROR("Key already in the list: " + text);
  return S_OK;
}

bool SourceFolderKeyContainer::Exists(const SourceFolderKey& key) const {
  bool found = false;
  try {
    found = _keys.contains(key.ToString());
  } catch (const std::exception&) {
    found = false;
  }
  TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, std::string("Exists : ") + (found ? "True" : "False"));
  return found;
}

std::string SourceFolderKeyContainer::ToString() const {
  std::string text;
  for (const auto& entry : _keys) text += "\n" + entry.first;
  return text;
}

void SourceFolderKeyContainer::LoadFromValue(std::span<const BYTE> value) {
  constexpr std::size_t kRecord = SourceFolderKey::kRecordSize;
  if (value.size() % kRecord != 0) {
    TAVTrace->TRACE("Prop has a bad format : no items");
    return;
  }
  try {
    for (std::size_t offset = 0; offset < value.size(); offset += kRecord) {
      auto key = SourceFolderKey::DecodeFrom(TAVTrace, value.subspan(offset).first<kRecord>());
      const std::string text = key->ToString();
      if (!Insert(std::move(key))) throw std::runtime_error("key loaded twice: " + text);
    }
  } catch (const std::exception& e) {
    TAVTrace->TRACE_ERROR(std::string("An exception occured: ") + e.what());
  }
}

std::vector<BYTE> SourceFolderKeyContainer::StoredValue() const {
  constexpr std::size_t kRecord = SourceFolderKey::kRecordSize;
  std::vector<BYTE> value(_keys.size() * kRecord, 0);
  std::size_t offset = 0;
  for (const auto& [text, key] : _keys) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Add key : " + text);
    key->EncodeTo(std::span(value).subspan(offset).first<kRecord>());
    offset += kRecord;
  }
  return value;
}

HRESULT SourceFolderKeyContainer::LoadBackupedEIDsFromFolder(IMAPIProp* targetFolder) {
  TAVTrace->TRACE_ENTER();
  if (targetFolder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("No folder");
    return E_INVALIDARG;
  }
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(targetFolder, PR_HOLLIN_BACKUPEDITEMS, prop.Out());
  if (hr == MAPI_E_NOT_FOUND) {
    TAVTrace->TRACE("Prop is null : no items");
    TAVTrace->TRACE("There are no EIDs of items backuped here");
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on HrGetOneProp for PR_HOLLIN_BACKUPEDITEMS: " + HexResult(hr));
    return hr;
  }
  const SBinary& bin = prop->Value.bin;
  const std::span<const BYTE> value(bin.lpb, bin.lpb != nullptr ? bin.cb : 0);
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) TAVTrace->TRACE("keys loaded from mapiprop : " + HexBytes(value));
  TAVTrace->TRACE("Load EIDs of items backuped here");
  LoadFromValue(value);
  TAVTrace->TRACE_EXIT();
  return S_OK;
}

HRESULT SourceFolderKeyContainer::WriteBackupedEIDsToFolder(IMAPIProp* targetFolder) {
  TAVTrace->TRACE_ENTER();
  if (targetFolder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("No folder");
    return E_INVALIDARG;
  }
  if (_keys.empty()) {
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }
  const std::vector<BYTE> value = StoredValue();
  auto buffer = mapi::Buffer<BYTE>::Allocate(static_cast<ULONG>(value.size()));
  if (!buffer) {
    TAVTrace->TRACE_EXIT_ERROR("MAPIAllocateBuffer failed");
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  std::copy(value.begin(), value.end(), buffer.Get());
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) TAVTrace->TRACE("write keys in mapiprop: " + HexBytes(value));
  SPropValue prop{};
  prop.ulPropTag = PR_HOLLIN_BACKUPEDITEMS;
  prop.Value.bin = SBinary{static_cast<ULONG>(value.size()), buffer.Get()};
  const HRESULT hr = HrSetOneProp(targetFolder, &prop);
  if (FAILED(hr)) {
    TAVTrace->TRACE_EXIT_ERROR("failed on HrSetOneProp for PR_HOLLIN_BACKUPEDITEMS: " + HexResult(hr));
    return hr;
  }
  TAVTrace->TRACE_EXIT();
  return S_OK;
}

}  // namespace QuarvelBackup
