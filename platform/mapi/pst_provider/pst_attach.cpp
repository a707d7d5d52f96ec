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
  // Values kept in subnodes: all but the data are read now, the data when asked for.
  for (const pst::PcRecord& record : _attachment.properties().records()) {
    if (FindProp(_props, PROP_TAG(PT_UNSPECIFIED, record.id)) != nullptr) continue;
    if (record.tag() == PR_ATTACH_DATA_BIN) {
      _dataPending = true;
      continue;
    }
    auto value = _attachment.properties().Load(record);
    if (!value.ok()) continue;
    if (auto converted = ToMapiValue(value.value(), _codePage)) PutProp(_props, std::move(*converted));
  }
}

HRESULT PstAttach::PrepareProps(const SPropTagArray* tags) {
  if (!_dataPending) return S_OK;
  bool wanted = tags == nullptr;
  for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i) {
    wanted = wanted || PROP_ID(tags->aulPropTag[i]) == PROP_ID(PR_ATTACH_DATA_BIN);
  }
  if (!wanted) return S_OK;
  std::lock_guard lock(_context->pst->Mutex());
  auto value = _attachment.properties().Get(static_cast<std::uint16_t>(PROP_ID(PR_ATTACH_DATA_BIN)));
  if (!value.ok()) return _error.Set(value.status());
  auto converted = ToMapiValue(value.value(), _codePage);
  if (!converted) return _error.Set(MAPI_E_CORRUPT_DATA, "the attachment's data cannot be read");
  PutProp(_props, std::move(*converted));
  _dataPending = false;
  return S_OK;
}

std::vector<PropValue> PstAttach::ListedProps() const {
  std::vector<PropValue> listed = _props;
  if (_dataPending) listed.push_back(PropValue::Binary(PR_ATTACH_DATA_BIN, Bytes{}));
  return listed;
}

HRESULT PstAttach::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IAttach::OpenProperty");
  if (ulPropTag != PR_ATTACH_DATA_OBJ || lpiid == nullptr || !(*lpiid == IID_IMessage)) {
    return _error.Set(MAPI_E_NO_SUPPORT, "OpenProperty: only PR_ATTACH_DATA_OBJ as IID_IMessage is available");
  }
  if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) return RefuseChange(*_context, _error, "IAttach::OpenProperty");
  std::lock_guard lock(_context->pst->Mutex());
  if (!_attachment.is_embedded_message()) {
    return _error.Set(MAPI_E_NOT_FOUND, "OpenProperty: the attachment holds no embedded message");
  }
  auto embedded = _attachment.OpenEmbeddedMessage();
  if (!embedded.ok()) return _error.Set(embedded.status());
  auto message = MakeObject<PstMessage>(_context, std::move(embedded).value(), 0);
  *lppUnk = static_cast<IMessage*>(message.Detach());
  return S_OK;
}

}  // namespace mapi::pst_provider
