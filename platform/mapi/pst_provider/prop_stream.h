// PropStream: the IStream OpenProperty(IID_IStream) hands out for one property value of a PST
// store's object. A value left in the file (a read-only store's body or attachment data kept in
// a subnode) is read piece by piece on Read, under the open file's mutex; every other value is
// held in memory, as one copy of that value. A stream opened for writing (MAPI_MODIFY) starts
// from the value (MAPI_CREATE: empty) and hands its bytes to the owning object at Commit; until
// then the object keeps its old value.
#pragma once

#include <functional>
#include <memory>

#include "platform/mapi/istream.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/ref_counted.h"
#include "pst/ltp/property_value.h"

namespace mapi {

template <>
struct InterfaceChain<ISequentialStream> {
  static bool Matches(REFIID iid) { return iid == IID_ISequentialStream || InterfaceChain<IUnknown>::Matches(iid); }
};
template <>
struct InterfaceChain<IStream> {
  static bool Matches(REFIID iid) { return iid == IID_IStream || InterfaceChain<ISequentialStream>::Matches(iid); }
};

}  // namespace mapi

namespace mapi::pst_provider {

class PropStream final : public RefCounted<IStream> {
 public:
  // Receives the stream's whole content at Commit; returns the result of storing it.
  using CommitFn = std::function<HRESULT(const Bytes& content)>;

  // A read-only stream over a value left in a subnode of the file. REQUIRES: value.in_subnode().
  PropStream(std::shared_ptr<StoreContext> context, pst::PropertyValue value);
  // A stream over bytes in memory: read-only when commit is empty.
  PropStream(Bytes content, CommitFn commit);

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  // Reads cb bytes (or up to the end) from this stream and writes them into pstm.
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  // Writable: hands the content to the owner (its SetProps). Read-only: nothing to do.
  HRESULT Commit(DWORD grfCommitFlags) override;
  // Writable: the content goes back to what was last committed (or opened).
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  // Read-only streams: a second stream over the same value with its own copy of the pointer.
  HRESULT Clone(IStream** ppstm) override;

 private:
  std::uint64_t Size() const { return _lazy ? _value.size() : _content.size(); }

  std::shared_ptr<StoreContext> _context;  // for the file's mutex (lazy streams)
  bool _lazy = false;
  pst::PropertyValue _value;  // lazy: the value in the file
  Bytes _content;             // otherwise: the bytes
  Bytes _committed;           // writable: what Revert returns to
  CommitFn _commit;
  std::uint64_t _position = 0;
};

// The PropStream OpenProperty hands out for property `tag` of an object whose values are
// `props`: ulFlags MAPI_MODIFY makes it writable (committing through setProp), MAPI_CREATE
// starts it empty. Text is UTF-8 (PT_STRING8) or UTF-16LE (PT_UNICODE) bytes, without a
// terminating zero. MAPI_E_NOT_FOUND when the value is absent and MAPI_CREATE is not given;
// MAPI_E_INVALID_TYPE for types that are not binary or text.
HRESULT StreamOfValue(const PropValue* value, ULONG tag, ULONG ulFlags, PropStream::CommitFn setProp, LPUNKNOWN* lppUnk);

// The bytes of a binary or text value as a stream of type `type` holds them (see StreamOfValue):
// text is converted between PT_STRING8 and PT_UNICODE as asked.
Bytes StreamBytesOf(const PropValue& value, ULONG type);
// The value of `tag` with the bytes a stream holds (text without a terminating zero).
PropValue ValueFromStreamBytes(ULONG tag, const Bytes& content);

// A commit that stores the stream's content as property `tag` of object through its SetProps
// (holding a reference to object while the stream lives).
PropStream::CommitFn CommitThrough(IMAPIProp* object, ULONG tag);

// True for the types a stream can carry: PT_BINARY, PT_STRING8, PT_UNICODE.
bool IsStreamType(ULONG tag);

}  // namespace mapi::pst_provider
