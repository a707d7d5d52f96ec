/*
 * Translates between the property tags a MAPI caller uses and the names kept in the PST's
 * name-to-id map. NamesFromIds copies names out as MAPINAMEID structures; IdsFromNames looks names
 * up and, if asked to and the store is writable, registers the unknown ones through the file's
 * writer. Both hold the file's mutex while they use the map. Results are built in Buffer objects
 * and handed to the caller by Detach once nothing can fail any more.
 */
#include "platform/mapi/pst_provider/named_props.h"

#include <cstring>
#include <vector>

#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_flags.h"
#include "pst/messaging/name_id_map.h"

namespace mapi::pst_provider {
namespace {

// The integer fields are assembled from little-endian bytes, so the result does not depend on the
// host: 78 56 34 12 gives Data1 0x12345678. Byte 3 is widened to DWORD first because an int
// shifted left by 24 could run into the sign bit. Data4 is a byte array and is copied as it
// stands.
GUID ToGuid(const pst::Guid& stored) {
  GUID guid{};
  guid.Data1 = static_cast<DWORD>(stored[0] | (stored[1] << 8) | (stored[2] << 16) | (static_cast<DWORD>(stored[3]) << 24));
  guid.Data2 = static_cast<WORD>(stored[4] | (stored[5] << 8));
  guid.Data3 = static_cast<WORD>(stored[6] | (stored[7] << 8));
  std::memcpy(guid.Data4, stored.data() + 8, 8);
  return guid;
}

// The inverse of ToGuid: Data1 0x12345678 becomes 78 56 34 12. IdsFromNames searches the map with
// these bytes, so the two functions must stay in step.
pst::Guid FromGuid(const GUID& guid) {
  pst::Guid stored{};
  for (int i = 0; i < 4; ++i) stored[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
  stored[4] = static_cast<std::uint8_t>(guid.Data2);
  stored[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  stored[6] = static_cast<std::uint8_t>(guid.Data3);
  stored[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  std::memcpy(stored.data() + 8, guid.Data4, 8);
  return stored;
}

// A MAPINAMEID for named, allocated as children of parent.
HRESULT MakeName(const pst::NamedProperty& named, void* parent, LPMAPINAMEID* out) {
  void* block = nullptr;
  // Each block is chained to parent, so a return halfway needs no cleanup: what was allocated goes
  // when parent is freed. *out is written only on success.
  if (FAILED(MAPIAllocateMore(sizeof(MAPINAMEID), parent, &block))) return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* name = static_cast<MAPINAMEID*>(block);
  void* guidBlock = nullptr;
  if (FAILED(MAPIAllocateMore(sizeof(GUID), parent, &guidBlock))) return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* guid = static_cast<GUID*>(guidBlock);
  *guid = ToGuid(named.guid);
  name->lpguid = guid;
  if (named.is_string) {
    const std::u16string text = Utf8ToUtf16(named.name);
    void* textBlock = nullptr;
    // Counts the terminating zero that c_str() supplies: a name of 3 code units takes (3 + 1) * 2
    // = 8 bytes.
    const ULONG size = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
    if (FAILED(MAPIAllocateMore(size, parent, &textBlock))) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(textBlock, text.c_str(), size);
    name->ulKind = MNID_STRING;
    name->Kind.lpwstrName = static_cast<char16_t*>(textBlock);
  } else {
    name->ulKind = MNID_ID;
    name->Kind.lID = static_cast<LONG>(named.lid);
  }
  *out = name;
  return S_OK;
}

// An empty list still gives an array, with cValues 0. A failed allocation comes back as an empty
// Buffer, which callers must test.
Buffer<SPropTagArray> NewTagArray(const std::vector<ULONG>& tags) {
  auto array = Buffer<SPropTagArray>::Allocate(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(tags.size()))));
  if (!array) return array;
  array->cValues = static_cast<ULONG>(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) array->aulPropTag[i] = tags[i];
  return array;
}

}  // namespace

HRESULT NamesFromIds(StoreContext& context, LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG,
                     ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
  if (lppPropTags == nullptr || lpcPropNames == nullptr || lpppPropNames == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lpcPropNames = 0;
  *lpppPropNames = nullptr;
  // Held until return, because names refers into the open file and MakeName reads the entries
  // found there.
  std::lock_guard lock(context.pst->Mutex());
  const pst::NameIdMap& names = context.pst->File().names();
  std::vector<ULONG> tags;
  Buffer<SPropTagArray> allTags;
  if (*lppPropTags != nullptr) {
    tags.assign((*lppPropTags)->aulPropTag, (*lppPropTags)->aulPropTag + (*lppPropTags)->cValues);
  } else {
    // Tags are collected first and the names looked up from them below, so both output arrays have
    // the same order and length.
    for (const auto& [id, named] : names.entries()) {
      if (lpPropSetGuid != nullptr && !(ToGuid(named.guid) == *lpPropSetGuid)) continue;
      tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
    }
    // Stays in allTags until the end, so *lppPropTags is still null if a later step fails.
    allTags = NewTagArray(tags);
    if (!allTags) return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Asks for at least one element, so a store without matching names returns a real array with a
  // count of 0.
  auto array = Buffer<LPMAPINAMEID>::Allocate(static_cast<ULONG>(sizeof(LPMAPINAMEID) * (tags.empty() ? 1 : tags.size())));
  if (!array) return MAPI_E_NOT_ENOUGH_MEMORY;
  bool missing = false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    array[i] = nullptr;
    // Named properties have identifiers from 0x8000 up. The tag 0x0037001F has identifier 0x0037,
    // so it is not looked up and gets a null entry.
    const pst::NamedProperty* named = PROP_ID(tags[i]) >= 0x8000 ? names.Find(static_cast<std::uint16_t>(PROP_ID(tags[i]))) : nullptr;
    if (named == nullptr) {
      missing = true;
      continue;
    }
    // With the array as parent, the caller releases it and its names with one MAPIFreeBuffer.
    if (const HRESULT hr = MakeName(*named, array.Get(), &array[i]); FAILED(hr)) return hr;
  }
  *lpcPropNames = static_cast<ULONG>(tags.size());
  *lpppPropNames = array.Detach();
  if (allTags) *lppPropTags = allTags.Detach();
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT IdsFromNames(StoreContext& context, LastError& error, ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                     ULONG ulFlags, LPSPropTagArray* lppPropTags) {
  if (lppPropTags == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppPropTags = nullptr;
  if (cPropNames != 0 && lppPropNames == nullptr) return MAPI_E_INVALID_PARAMETER;
  std::vector<ULONG> tags;
  bool missing = false;
  // A read-only store does not fail here: names that are already mapped can still be answered,
  // even with MAPI_CREATE.
  const bool create = (ulFlags & MAPI_CREATE) != 0 && context.writable;
  {
    std::lock_guard lock(context.pst->Mutex());
    const pst::NameIdMap& names = context.pst->File().names();  // not used once names are registered
    std::vector<std::pair<std::size_t, pst::NamedProperty>> toRegister;  // (index in tags, name)
    if (cPropNames == 0) {
      for (const auto& entry : names.entries()) tags.push_back(PROP_TAG(PT_UNSPECIFIED, entry.first));
    }
    for (ULONG i = 0; i < cPropNames; ++i) {
      const MAPINAMEID* name = lppPropNames[i];
      std::uint16_t id = 0;
      if (name != nullptr && name->lpguid != nullptr) {
        const pst::Guid guid = FromGuid(*name->lpguid);
        if (name->ulKind == MNID_STRING && name->Kind.lpwstrName != nullptr) {
          id = names.FindId(guid, Utf16ToUtf8(name->Kind.lpwstrName));
        } else if (name->ulKind == MNID_ID) {
          id = names.FindId(guid, static_cast<std::uint32_t>(name->Kind.lID));
        }
      }
      // Only a well-formed name can be registered. A null entry, a missing GUID, an unknown kind
      // or a string name without text falls through and counts as missing.
      if (id == 0 && create && name != nullptr && name->lpguid != nullptr &&
          (name->ulKind == MNID_ID || (name->ulKind == MNID_STRING && name->Kind.lpwstrName != nullptr))) {
        pst::NamedProperty named;
        named.guid = FromGuid(*name->lpguid);
        named.is_string = name->ulKind == MNID_STRING;
        if (named.is_string) {
          named.name = Utf16ToUtf8(name->Kind.lpwstrName);
        } else {
          named.lid = static_cast<std::uint32_t>(name->Kind.lID);
        }
        // tags.size() is the index of the placeholder pushed next. If the second of three names is
        // new, index 1 is noted here and tags[1] is filled in once the name has its identifier.
        toRegister.emplace_back(tags.size(), std::move(named));
        tags.push_back(PROP_TAG(PT_ERROR, 0));
        continue;
      }
      if (id == 0) missing = true;
      tags.push_back(id == 0 ? PROP_TAG(PT_ERROR, 0) : PROP_TAG(PT_UNSPECIFIED, id));
    }
    if (!toRegister.empty()) {
      // One change of the file: every new name is mapped, or none (the map is read again after).
      const pst::Status status = context.pst->Apply(
          [&]() -> pst::Status {
            for (const auto& [at, named] : toRegister) {
              // A failure leaves the lambda at once; IdsFromNames then returns the error and no
              // tags, so placeholders already filled in are not seen by the caller.
              PST_ASSIGN_OR_RETURN(const std::uint16_t id, context.pst->Writer()->NamedPropertyId(named));
              tags[at] = PROP_TAG(PT_UNSPECIFIED, id);
            }
            return pst::Status::Ok();
          },
          {.storeChanged = true});
      if (!status.ok()) return error.Set(status);
    }
  }
  // One unmapped name makes the whole call fail here, where without MAPI_CREATE it would give a
  // warning and a PT_ERROR tag. The mutex has been released by now.
  if (missing && (ulFlags & MAPI_CREATE) != 0 && !context.writable) return RefuseChange(context, error, "GetIDsFromNames (MAPI_CREATE)");
  auto array = NewTagArray(tags);
  if (!array) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppPropTags = array.Detach();
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace mapi::pst_provider
