/*
 * Reduces each key to its identity bytes and keeps them in two sets split by length, 32-byte
 * identities in _records and other lengths in _others. Loading reads the folder property into
 * _records, while AddKey and Exists derive the same bytes from a key object, so loaded and newly
 * added keys compare alike. Writing encodes both sets into one buffer. A load adds to what is
 * already held, but a write replaces the whole property, so the folder's list has to be loaded
 * before it is written for its old keys to survive.
 */
#include "copy/source_folder_key_container.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>

#include "copy/tool_box.h"
#include "engine/hex_text.h"
#include "platform/mapi/mapi.h"

namespace QuarvelBackup {

SourceFolderKeyContainer::SourceFolderKeyContainer(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)) {}

namespace {
constexpr std::size_t kTimeSize = 8;
}  // namespace

std::string SourceFolderKeyContainer::IdentityOf(const SourceFolderKey& key) {
  const std::span<const BYTE> id = key._SourceEID.Bytes();
  std::string identity(id.size() + kTimeSize, '\0');
  std::copy(id.begin(), id.end(), identity.begin());
  std::copy(key._LastModificationDateBinary.begin(), key._LastModificationDateBinary.end(),
            identity.begin() + static_cast<std::ptrdiff_t>(id.size()));
  return identity;
}

std::string SourceFolderKeyContainer::IdentityOf(std::span<const BYTE, SourceFolderKey::kRecordSize> record) {
  return std::string(record.begin(), record.end());
}

// The split is counted from the end, because the time has a fixed size and the identifier does
// not. The identity must have at least 8 bytes, or idSize would wrap around; a key without an
// identifier has exactly 8 and gives a text that starts with the colon.
std::string SourceFolderKeyContainer::TextOf(const std::string& identity) {
  const auto* bytes = reinterpret_cast<const BYTE*>(identity.data());
  const std::size_t idSize = identity.size() - kTimeSize;
  return ToolBox::ToString({bytes, idSize}) + ":" + ToolBox::ToString({bytes + idSize, kTimeSize});
}

namespace {

// Only for identities of exactly 32 bytes: the copy runs to the end of the string and does not
// check the record's size. Insert and Contains test the length first.
KeyRecordSet::Record RecordOf(const std::string& identity) {
  KeyRecordSet::Record record;
  std::copy(identity.begin(), identity.end(), record.begin());
  return record;
}

}  // namespace

// Length alone picks the set, by the same test as in Contains, so an identity is looked up where
// it was put. A 24-byte identifier gives 24 + 8 = 32 and goes to _records; a 20-byte one gives 28
// and goes to _others.
bool SourceFolderKeyContainer::Insert(const std::string& identity) {
  if (identity.size() == SourceFolderKey::kRecordSize) return _records.Insert(RecordOf(identity));
  return _others.insert(identity).second;
}

bool SourceFolderKeyContainer::Contains(const std::string& identity) const {
  if (identity.size() == SourceFolderKey::kRecordSize) return _records.Contains(RecordOf(identity));
  return _others.contains(identity);
}

// Takes ownership of the key but keeps only its identity bytes; the key object is destroyed on
// return, duplicate or not.
HRESULT SourceFolderKeyContainer::AddKey(std::unique_ptr<SourceFolderKey> key) {
  if (key == nullptr) return S_OK;
  if (!Insert(IdentityOf(*key))) TAVTrace->TRACE_ERROR("Key already in the list: " + key->ToString());
  return S_OK;
}

bool SourceFolderKeyContainer::Exists(const SourceFolderKey& key) const {
  bool found = false;
  try {
    const std::span<const BYTE> id = key._SourceEID.Bytes();
    if (id.size() + kTimeSize == SourceFolderKey::kRecordSize) {
      // The common key (a 24-byte identifier) is looked up as its record, without its identity
      // text: this runs for every message of a folder.
      KeyRecordSet::Record record;
      std::copy(id.begin(), id.end(), record.begin());
      std::copy(key._LastModificationDateBinary.begin(), key._LastModificationDateBinary.end(),
                record.begin() + static_cast<std::ptrdiff_t>(id.size()));
      found = _records.Contains(record);
    } else {
      found = Contains(IdentityOf(key));
    }
  } catch (const std::exception&) {
    // A lookup that throws, for instance when the identity string cannot be allocated, is answered
    // as absent instead of reaching the caller.
    found = false;
  }
  TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, found ? "Exists : True" : "Exists : False");
  return found;
}

std::string SourceFolderKeyContainer::ToString() const {
  std::string text;
  for (const auto& record : _records.Records()) {
    text += '\n';
    text += TextOf(std::string(record.begin(), record.end()));
  }
  for (const auto& identity : _others) {
    text += '\n';
    text += TextOf(identity);
  }
  return text;
}

void SourceFolderKeyContainer::LoadFromValue(std::span<const BYTE> value) {
  constexpr std::size_t kRecord = SourceFolderKey::kRecordSize;
  // 96 bytes are three records; 100 leave a remainder of 4 and are refused whole. An empty value
  // passes the test and the loop does not run.
  if (value.size() % kRecord != 0) {
    TAVTrace->TRACE("Prop has a bad format : no items");
    return;
  }
  try {
    _records.Reserve(_records.Size() + value.size() / kRecord);
    for (std::size_t offset = 0; offset < value.size(); offset += kRecord) {
      KeyRecordSet::Record record;
      std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), kRecord, record.begin());
      // Keys held before this call count as repeats too, so loading the same value twice stops at
      // its first record. The throw only leaves the loop: it is caught below and ends in the
      // trace.
      if (!_records.Insert(record)) {
        throw std::runtime_error("key loaded twice: " + TextOf(IdentityOf(value.subspan(offset).first<kRecord>())));
      }
    }
  } catch (const std::exception& e) {
    TAVTrace->TRACE_ERROR(std::string("An exception occured: ") + e.what());
  }
}

std::vector<BYTE> SourceFolderKeyContainer::StoredValue() const {
  std::vector<BYTE> value(Count() * SourceFolderKey::kRecordSize, 0);
  EncodeInto(value);
  return value;
}

// The caller must supply Count() * 32 bytes, since offset moves on by one record per key without a
// check against the span's size.
void SourceFolderKeyContainer::EncodeInto(std::span<BYTE> value) const {
  constexpr std::size_t kRecord = SourceFolderKey::kRecordSize;
  constexpr std::size_t kIdSize = SourceFolderKey::kEntryIdSize;
  // Read once before the loops, so that no key text is built when it would not be traced.
  const bool verbose = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_VERBOSE;
  std::size_t offset = 0;
  for (const auto& record : _records.Records()) {
    if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Add key : " + TextOf(std::string(record.begin(), record.end())));
    std::copy(record.begin(), record.end(), value.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += kRecord;
  }
  for (const auto& identity : _others) {
    if (verbose) TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_VERBOSE, "Add key : " + TextOf(identity));
    // The identifier, zero-filled or cut to 24 bytes, then the time.
    const std::size_t idSize = identity.size() - kTimeSize;
    // Clears the slot itself and does not rely on a zeroed buffer. A 20-byte identifier then fills
    // bytes 0 to 19, bytes 20 to 23 stay 0, and the time still starts at byte 24.
    std::fill_n(value.begin() + static_cast<std::ptrdiff_t>(offset), kRecord, BYTE{0});
    std::copy_n(identity.begin(), std::min(idSize, kIdSize), value.begin() + static_cast<std::ptrdiff_t>(offset));
    std::copy(identity.end() - kTimeSize, identity.end(),
              value.begin() + static_cast<std::ptrdiff_t>(offset + kIdSize));
    offset += kRecord;
  }
}

HRESULT SourceFolderKeyContainer::LoadBackupedEIDsFromFolder(IMAPIProp* targetFolder) {
  TAVTrace->TRACE_ENTER();
  if (targetFolder == nullptr) {
    TAVTrace->TRACE_EXIT_ERROR("No folder");
    return E_INVALIDARG;
  }
  mapi::Buffer<SPropValue> prop;
  const HRESULT hr = HrGetOneProp(targetFolder, PR_HOLLIN_BACKUPEDITEMS, prop.Out());
  // A folder that has not been given a list yet is a normal case, so it must be told apart from
  // the failures below.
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
  // The bytes belong to prop, so value may be used only while prop lives; LoadFromValue copies
  // each record out of it.
  const SBinary& bin = prop->Value.bin;
  const std::span<const BYTE> value(bin.lpb, bin.lpb != nullptr ? bin.cb : 0);
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, "keys loaded from mapiprop : " + HexBytes(value));
  }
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
  // Returns before the property is touched, so a list already on the folder stays as it is.
  if (Count() == 0) {
    TAVTrace->TRACE_EXIT();
    return S_OK;
  }
  // Encoded straight into the buffer handed to the store: the list is in memory twice at most.
  const std::size_t size = Count() * SourceFolderKey::kRecordSize;
  auto buffer = mapi::Buffer<BYTE>::Allocate(static_cast<ULONG>(size));
  if (!buffer) {
    TAVTrace->TRACE_EXIT_ERROR("MAPIAllocateBuffer failed");
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  const std::span<BYTE> value(buffer.Get(), size);
  EncodeInto(value);
  if (TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL) {
    TAVTrace->TRACE(TAVTraceNetNS::TRACELVL_DETAIL, "write keys in mapiprop: " + HexBytes(value));
  }
  SPropValue prop{};
  prop.ulPropTag = PR_HOLLIN_BACKUPEDITEMS;
  // Only borrows the bytes: buffer keeps ownership and has to outlive the HrSetOneProp call.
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
