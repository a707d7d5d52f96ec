/*
 * Builds a key either from a live message's SBinary and FILETIME or from a stored record, and
 * turns it back into a record or text. Both ways in leave the time held twice, as a number and as
 * big-endian bytes, and the two must agree: EncodeTo and AppendText read only the bytes. The
 * identifier is kept at its full length; only EncodeTo cuts or pads it.
 */
#include "copy/source_folder_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "copy/tool_box.h"

namespace QuarvelBackup {
namespace {

// Turns a failed Assign into an exception, since a constructor has no HRESULT to return.
void AssignOrThrow(OwnedBinary& owner, std::span<const BYTE> bytes) {
  if (FAILED(owner.Assign(bytes))) throw std::bad_alloc();
}

}  // namespace

SourceFolderKey::SourceFolderKey(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)) {}

SourceFolderKey::SourceFolderKey(TAVTraceNetNS::TraceRef trace, const SBinary& entryId,
                                 const FILETIME& lastModification)
    : TAVTrace(std::move(trace)) {
  // A null lpb gives an empty identifier whatever cb says, so nothing is read through it.
  AssignOrThrow(_SourceEID, {entryId.lpb, entryId.lpb != nullptr ? entryId.cb : 0});
  _LastModificationDate = (static_cast<std::uint64_t>(lastModification.dwHighDateTime) << 32) |
                          lastModification.dwLowDateTime;
  std::uint64_t rest = _LastModificationDate;
  // Filled from the last byte backwards: a time of 0x0102 puts 02 in byte 7, 01 in byte 6 and
  // zeros in the rest.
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
  // Supplies the zero fill: a 20-byte identifier leaves bytes 20 to 23 at 0.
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
  // Made in one step, two hex digits a byte from a table: a run traces the text of every
  // message's key.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 0xF];
    }
    return pairs;
  }();
  const std::span<const BYTE> id = _SourceEID.Bytes();
  const std::size_t start = text.size();
  // Must equal exactly what is written below, because out advances without a bounds check.
  text.resize(start + 2 * (id.size() + _LastModificationDateBinary.size()) + 1);
  char* out = text.data() + start;
  const auto put = [&out](std::span<const BYTE> bytes) {
    for (const BYTE b : bytes) {
      std::memcpy(out, kPairs.data() + 2 * std::size_t{b}, 2);
      out += 2;
    }
  };
  put(id);
  *out++ = ':';
  put(_LastModificationDateBinary);
}

}  // namespace QuarvelBackup
