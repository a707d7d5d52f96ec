/*
 * Implements an IStream over one property value, with either a value still in the PST file or a
 * byte vector in memory behind the same position. A set _commit makes the stream writable: Write
 * and SetSize change only _content, and Commit passes it to the callback. StreamOfValue opens a
 * stream with the bytes StreamBytesOf makes of a value; the callback from CommitThrough turns them
 * back with ValueFromStreamBytes and calls SetProps.
 */
#include "platform/mapi/pst_provider/prop_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/mapi/buffer.h"

namespace mapi::pst_provider {

PropStream::PropStream(std::shared_ptr<StoreContext> context, pst::PropertyValue value)
    : _context(std::move(context)), _lazy(true), _value(std::move(value)) {}

PropStream::PropStream(Bytes content, CommitFn commit) : _content(std::move(content)), _commit(std::move(commit)) {
  // Gives Revert something to return to before the first Commit. A read-only stream skips this
  // second copy.
  if (_commit) _committed = _content;
}

HRESULT PropStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead != nullptr) *pcbRead = 0;
  if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
  const std::uint64_t size = Size();
  // Seek can leave the position past the end; reading there succeeds with 0 bytes. The test also
  // keeps size - _position below from wrapping.
  if (_position >= size || cb == 0) return S_OK;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(cb, size - _position));
  if (_lazy) {
    // The mutex is released when the lambda returns, so it is not held while CopyTo writes to the
    // other stream.
    pst::Result<pst::Bytes> piece = [&] {
      std::lock_guard lock(_context->pst->Mutex());
      return _value.Read(_position, count);
    }();
    if (!piece.ok()) return STG_E_READFAULT;
    // The position moves by what was really copied, which may be less than count if the file gives
    // a shorter piece.
    const std::size_t got = std::min(count, piece->size());
    std::memcpy(pv, piece->data(), got);
    _position += got;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(got);
    return S_OK;
  }
  std::memcpy(pv, _content.data() + _position, count);
  _position += count;
  if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(count);
  return S_OK;
}

HRESULT PropStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten != nullptr) *pcbWritten = 0;
  if (!_commit) return STG_E_ACCESSDENIED;
  if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
  if (cb == 0) return S_OK;
  // Seek keeps the position within the signed 64-bit range, so adding a 32-bit cb cannot wrap.
  const std::uint64_t end = _position + cb;
  if (end > std::numeric_limits<ULONG>::max()) return STG_E_MEDIUMFULL;  // values are at most 4 GiB
  // A write past the end fills the gap with zeros: with 4 bytes held, position 10 and cb 2, the
  // content grows to 12 bytes and bytes 4 to 9 are zero.
  if (end > _content.size()) _content.resize(static_cast<std::size_t>(end));
  std::memcpy(_content.data() + _position, pv, cb);
  _position = end;
  if (pcbWritten != nullptr) *pcbWritten = cb;
  return S_OK;
}

HRESULT PropStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  std::int64_t base = 0;
  switch (dwOrigin) {
    case STREAM_SEEK_SET:
      base = 0;
      break;
    case STREAM_SEEK_CUR:
      base = static_cast<std::int64_t>(_position);
      break;
    case STREAM_SEEK_END:
      base = static_cast<std::int64_t>(Size());
      break;
    default:
      return STG_E_INVALIDFUNCTION;
  }
  const std::int64_t move = dlibMove.QuadPart;
  // Refuses a target below 0, and tests for overflow before the sum is formed; base is not
  // negative, so a negative move cannot overflow. A target past the end is allowed: size 10,
  // STREAM_SEEK_END and a move of 5 give 15. On refusal the position is unchanged.
  if ((move < 0 && base + move < 0) || (move > 0 && base > std::numeric_limits<std::int64_t>::max() - move)) {
    return STG_E_INVALIDFUNCTION;
  }
  _position = static_cast<std::uint64_t>(base + move);
  if (plibNewPosition != nullptr) plibNewPosition->QuadPart = _position;
  return S_OK;
}

HRESULT PropStream::SetSize(ULARGE_INTEGER libNewSize) {
  if (!_commit) return STG_E_ACCESSDENIED;
  if (libNewSize.QuadPart > std::numeric_limits<ULONG>::max()) return STG_E_MEDIUMFULL;
  // The position is not moved, so after shrinking it may lie past the end.
  _content.resize(static_cast<std::size_t>(libNewSize.QuadPart));
  return S_OK;
}

HRESULT PropStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
  if (pcbRead != nullptr) pcbRead->QuadPart = 0;
  if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
  if (pstm == nullptr) return STG_E_INVALIDPOINTER;
  constexpr ULONG kPiece = 64 * 1024;
  Bytes buffer(kPiece);
  std::uint64_t left = cb.QuadPart;
  while (left > 0) {
    ULONG got = 0;
    // With cb 150000 and enough content, the pieces are 65536, 65536 and 18928 bytes. A cb larger
    // than the rest of the stream is no error: the loop ends when Read gives nothing.
    const auto want = static_cast<ULONG>(std::min<std::uint64_t>(left, kPiece));
    if (const HRESULT hr = Read(buffer.data(), want, &got); FAILED(hr)) return hr;
    if (got == 0) break;
    if (pcbRead != nullptr) pcbRead->QuadPart += got;
    ULONG written = 0;
    if (const HRESULT hr = pstm->Write(buffer.data(), got, &written); FAILED(hr)) return hr;
    if (pcbWritten != nullptr) pcbWritten->QuadPart += written;
    left -= got;
  }
  return S_OK;
}

HRESULT PropStream::Commit(DWORD) {
  if (!_commit) return S_OK;
  const HRESULT hr = _commit(_content);
  // Updated only after the owner accepted the content. After a failed Commit, _content keeps the
  // new bytes for another try, and Revert still goes back to the last accepted ones.
  if (SUCCEEDED(hr)) _committed = _content;
  return hr;
}

HRESULT PropStream::Revert() {
  if (_commit) _content = _committed;
  return S_OK;
}

HRESULT PropStream::Stat(STATSTG* pstatstg, DWORD) {
  if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
  *pstatstg = STATSTG{};
  pstatstg->pwcsName = nullptr;  // the stream has no name
  pstatstg->type = STGTY_STREAM;
  pstatstg->cbSize.QuadPart = Size();
  pstatstg->grfMode = _commit ? STGM_READWRITE : STGM_READ;
  return S_OK;
}

HRESULT PropStream::Clone(IStream** ppstm) {
  if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  if (_commit) return E_NOTIMPL;
  // A lazy clone shares the context, and so the same mutex; an in-memory clone copies the bytes.
  // Either starts at this stream's position and then moves on its own.
  ComPtr<PropStream> clone = _lazy ? MakeObject<PropStream>(_context, _value) : MakeObject<PropStream>(_content, nullptr);
  clone->_position = _position;
  *ppstm = clone.Detach();
  return S_OK;
}

bool IsStreamType(ULONG tag) {
  const ULONG type = PROP_TYPE(tag);
  return type == PT_BINARY || type == PT_STRING8 || type == PT_UNICODE;
}

Bytes StreamBytesOf(const PropValue& value, ULONG type) {
  // Binary goes out unchanged whatever type says. Text that needs no 8-bit result is gathered in
  // utf16 and written out at the end; a value of another kind gives no bytes.
  if (const Bytes* bin = value.AsBinary()) return *bin;
  std::string utf8;
  std::u16string utf16;
  if (const std::string* s = value.AsString8()) {
    if (type != PT_UNICODE) return Bytes(s->begin(), s->end());
    utf16 = Utf8ToUtf16(*s);
  } else if (const std::u16string* w = value.AsUnicode()) {
    if (type == PT_STRING8) {
      utf8 = Utf16ToUtf8(*w);
      return Bytes(utf8.begin(), utf8.end());
    }
    utf16 = *w;
  } else {
    return {};
  }
  Bytes out;
  out.reserve(utf16.size() * 2);
  for (const char16_t c : utf16) {
    // Low byte first, to give UTF-16LE on any host: U+20AC becomes AC 20.
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

PropValue ValueFromStreamBytes(ULONG tag, const Bytes& content) {
  switch (PROP_TYPE(tag)) {
    case PT_STRING8: {
      // Zeros at the end are cut, however many there are, but one inside the text stays: a, 0, b,
      // 0 keeps three characters.
      std::string text(content.begin(), content.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return PropValue::String8(tag, std::move(text));
    }
    case PT_UNICODE: {
      std::u16string text;
      text.reserve(content.size() / 2);
      // A lone last byte is dropped: 41 00 42 gives just U+0041.
      for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
        text.push_back(static_cast<char16_t>(content[i] | (content[i + 1] << 8)));
      }
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      return PropValue::Unicode(tag, std::move(text));
    }
    default:
      return PropValue::Binary(tag, content);
  }
}

PropStream::CommitFn CommitThrough(IMAPIProp* object, ULONG tag) {
  ComPtr<IMAPIProp> keep = ComPtr<IMAPIProp>::Share(object);
  return [keep, tag](const Bytes& content) {
    ULONG count = 0;
    Buffer<SPropValue> values;
    if (const HRESULT hr = PropValuesToArray({ValueFromStreamBytes(tag, content)}, &count, values.Out()); FAILED(hr)) {
      return hr;
    }
    Buffer<SPropProblemArray> problems;
    const HRESULT hr = keep->SetProps(count, values.Get(), problems.Out());
    if (FAILED(hr)) return hr;
    // SetProps can succeed as a call and still refuse the property in its problem array. Without
    // this test, Commit would report success and Revert would return to bytes that were not
    // stored.
    if (problems && problems->cProblem > 0) return problems->aProblem[0].scode;
    return S_OK;
  };
}

HRESULT StreamOfValue(const PropValue* value, ULONG tag, ULONG ulFlags, PropStream::CommitFn setProp,
                      LPUNKNOWN* lppUnk) {
  if (!IsStreamType(tag)) return MAPI_E_INVALID_TYPE;
  const bool create = (ulFlags & MAPI_CREATE) != 0;
  // MAPI_CREATE alone is enough to make the stream writable.
  const bool modify = (ulFlags & MAPI_MODIFY) != 0 || create;
  if (value == nullptr && !create) return MAPI_E_NOT_FOUND;
  Bytes content = (value != nullptr && !create) ? StreamBytesOf(*value, PROP_TYPE(tag)) : Bytes{};
  // Without modify the callback is dropped, and the empty CommitFn is what makes the stream
  // read-only.
  ComPtr<PropStream> stream = MakeObject<PropStream>(std::move(content), modify ? std::move(setProp) : nullptr);
  *lppUnk = static_cast<IStream*>(stream.Detach());
  return S_OK;
}

}  // namespace mapi::pst_provider
