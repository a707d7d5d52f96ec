#include "copy/source_folder_key.h"

#include <algorithm>
#include <new>

#include "copy/tool_box.h"
#include "engine/hex_text.h"

namespace QuarvelBackup {
namespace {

void AssignOrThrow(OwnedBinary& owner, std::span<const BYTE> bytes) {
  if (FAILED(owner.Assign(bytes))) throw std::bad_alloc();
}

}  // namespace

SourceFolderKey::SourceFolderKey(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)) {}

SourceFolderKey::SourceFolderKey(TAVTraceNetNS::TraceRef trace, const SBinary& entryId,
                                 const FILETIME& lastModification)
    : TAVTrace(std::move(trace)) {
  AssignOrThrow(_SourceEID, {entryId.lpb, entryId.lpb != nullptr ? entryId.cb : 0});
  _LastModificationDate = (static_cast<std::uint64_t>(lastModification.dwHighDateTime) << 32) |
                          lastModification.dwLowDateTime;
  std::uint64_t rest = _LastModificationDate;
  for (auto byte = _LastModificationDateBinary.rbegin(); byte != _LastModificationDateBinary.rend(); ++byte) {
    *byte = static_cast<BYTE>(rest & 0xFF);
    rest >>= 8;
  }
}

std::unique_ptr<SourceFolderKey> SourceFolderKey::DecodeFrom(TAVTraceNetNS::TraceRef trace,
                                                             std::span<const BYTE, kRecordSize> record) {
  auto key = std::make_unique<SourceFolderKey>(std::move(trace));
  AssignOrThrow(key->_SourceEID, record.first<kEntryIdSize>());
  std::copy(record.begin() + kEntryIdSize, record.end(), key->_LastModificationDateBinary.begin());
  key->_LastModificationDate = ToolBox::ToInt64(key->_LastModificationDateBinary);
  return key;
}

void SourceFolderKey::EncodeTo(std::span<BYTE, kRecordSize> record) const {
  std::fill(record.begin(), record.end(), BYTE{0});
  const std::span<const BYTE> id = _SourceEID.Bytes();
  std::copy_n(id.begin(), std::min(id.size(), kEntryIdSize), record.begin());
  std::copy(_LastModificationDateBinary.begin(), _LastModificationDateBinary.end(), record.begin() + kEntryIdSize);
}

std::string SourceFolderKey::ToString() const {
  std::string text;
  AppendText(text);
  return text;
}

void SourceFolderKey::AppendText(std::string& text) const {
  const std::span<const BYTE> id = _SourceEID.Bytes();
  text.reserve(text.size() + 2 * (id.size() + _LastModificationDateBinary.size()) + 1);
  AppendHexBytes(text, id);
  text += ':';
  AppendHexBytes(text, _LastModificationDateBinary);
}

}  // namespace QuarvelBackup
