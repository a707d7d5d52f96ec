/*
 * Serves one attachment of a stored message as a read-only MAPI object. The constructor reads the
 * small values into _props and lets _large keep track of what stays in the file; PrepareProps and
 * ListedProps then answer through _large. OpenProperty splits on the interface asked for: a stream
 * of one value, or the embedded message as a PstMessage of its own.
 */
#include "platform/mapi/pst_provider/pst_attach.h"

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/named_props.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "platform/mapi/pst_provider/pst_message.h"

namespace mapi::pst_provider {

PstAttach::PstAttach(std::shared_ptr<StoreContext> context, pst::Attachment attachment, std::uint32_t codePage,
                     ULONG attachNum)
    : PstPropObject(std::move(context), "IAttach"), _attachment(std::move(attachment)), _codePage(codePage) {
  _props = AttachProps(*_context, _attachment, _codePage, attachNum, ValueSizes::kSmallOnly);
  _large.Collect(_attachment.properties(), _codePage, _props);
}

HRESULT PstAttach::PrepareProps(const SPropTagArray* tags) {
  return _large.Prepare(*_context, _attachment.properties(), _codePage, tags, _props, _error);
}

std::vector<PropValue> PstAttach::ListedProps() const { return _large.Listed(_props); }

HRESULT PstAttach::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IAttach::OpenProperty");
  if (lpiid != nullptr && *lpiid == IID_IStream) {
    // A stream for writing is refused in either kind of store. Only the error differs: a writable
    // store gets MAPI_E_NO_ACCESS, because the attachment itself cannot be changed.
    if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) {
      if (!_context->writable) return RefuseChange(*_context, _error, "IAttach::OpenProperty");
      return _error.Set(MAPI_E_NO_ACCESS, "OpenProperty: attachments of stored messages are read-only");
    }
    return _large.OpenStream(_context, _attachment.properties(), _codePage, _props, ulPropTag, ulFlags, nullptr, lppUnk,
                             _error);
  }
  if (ulPropTag != PR_ATTACH_DATA_OBJ || lpiid == nullptr || !(*lpiid == IID_IMessage)) {
    return _error.Set(MAPI_E_NO_SUPPORT, "OpenProperty: only PR_ATTACH_DATA_OBJ as IID_IMessage and values as IID_IStream are available");
  }
  if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) return RefuseChange(*_context, _error, "IAttach::OpenProperty");
  // The lock also covers the making of PstMessage below, since moving an object handed out by the
  // PST library counts as using it.
  std::lock_guard lock(_context->pst->Mutex());
  if (!_attachment.is_embedded_message()) {
    return _error.Set(MAPI_E_NOT_FOUND, "OpenProperty: the attachment holds no embedded message");
  }
  auto embedded = _attachment.OpenEmbeddedMessage();
  if (!embedded.ok()) return _error.Set(embedded.status());
  // The last argument is the parent folder's nid, as in OpenStoreEntry; an embedded message lies
  // in no folder, so it gets 0.
  auto message = MakeObject<PstMessage>(_context, std::move(embedded).value(), 0);
  *lppUnk = static_cast<IMessage*>(message.Detach());
  return S_OK;
}

}  // namespace mapi::pst_provider
