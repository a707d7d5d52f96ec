/*
 * Leaves the large values of one stored object in the file until they are needed. Collect splits
 * the property context's subnode records: binary and text ones become pending, the others are read
 * into the caller's props at once. Load later moves pending values into props, and Prepare does
 * the same under the file's mutex. Listed and OpenStream combine props with the pending list, so
 * Collect has to run first and the same props be passed each time.
 */
#include "platform/mapi/pst_provider/large_values.h"

#include <algorithm>

#include "platform/mapi/pst_provider/pst_values.h"

namespace mapi::pst_provider {
namespace {

bool IsPlainLarge(const pst::PcRecord& record) {
  return InSubnode(record) && IsStreamType(record.type) && !pst::IsMultiValued(record.type);
}

PropValue EmptyOf(ULONG tag) {
  switch (PROP_TYPE(tag)) {
    case PT_STRING8:
      return PropValue::String8(tag, {});
    case PT_UNICODE:
      return PropValue::Unicode(tag, {});
    default:
      return PropValue::Binary(tag, Bytes{});
  }
}

}  // namespace

// A value that cannot be read or converted is left out without an error, so one damaged property
// does not fail the whole call; Load reports such failures instead.
void LargeValues::Collect(pst::PropertyContext& pc, std::uint32_t codePage, std::vector<PropValue>& props) {
  _pending.clear();
  for (const pst::PcRecord& record : pc.records()) {
    if (!InSubnode(record) || record.type == PT_OBJECT) continue;
    // A value already in props wins, whatever its type: the record is then neither read nor kept
    // pending.
    if (FindProp(props, PROP_TAG(PT_UNSPECIFIED, record.id)) != nullptr) continue;
    if (IsPlainLarge(record)) {
      _pending.push_back(record);
      continue;
    }
    auto value = pc.Load(record);
    if (!value.ok()) continue;
    if (auto converted = ToMapiValue(value.value(), codePage)) PutProp(props, std::move(*converted));
  }
}

pst::Status LargeValues::Load(pst::PropertyContext& pc, std::uint32_t codePage, const SPropTagArray* tags,
                              std::vector<PropValue>& props) {
  for (auto it = _pending.begin(); it != _pending.end();) {
    bool wanted = tags == nullptr;
    // Only identifiers are compared, so a request for 0x1000001E (8-bit text) also loads a record
    // stored as 0x1000001F (Unicode).
    for (ULONG i = 0; tags != nullptr && i < tags->cValues && !wanted; ++i) {
      wanted = PROP_ID(tags->aulPropTag[i]) == it->id;
    }
    if (!wanted) {
      ++it;
      continue;
    }
    // On failure this record stays pending and can be tried again; values loaded before it are
    // already in props and off the list.
    PST_ASSIGN_OR_RETURN(const pst::PropertyValue value, pc.Load(*it));
    auto converted = ToMapiValue(value, codePage);
    if (!converted) return pst::Corrupt("property " + std::to_string(it->id) + " cannot be read");
    PutProp(props, std::move(*converted));
    it = _pending.erase(it);
  }
  return pst::Status::Ok();
}

HRESULT LargeValues::Prepare(StoreContext& context, pst::PropertyContext& pc, std::uint32_t codePage,
                             const SPropTagArray* tags, std::vector<PropValue>& props, LastError& error) {
  if (_pending.empty()) return S_OK;
  std::lock_guard lock(context.pst->Mutex());
  const pst::Status loaded = Load(pc, codePage, tags, props);
  return loaded.ok() ? S_OK : error.Set(loaded);
}

std::vector<PropValue> LargeValues::Listed(const std::vector<PropValue>& props) const {
  std::vector<PropValue> listed = props;
  for (const pst::PcRecord& record : _pending) listed.push_back(EmptyOf(record.tag()));
  return listed;
}

HRESULT LargeValues::OpenStream(const std::shared_ptr<StoreContext>& context, pst::PropertyContext& pc,
                                std::uint32_t codePage, std::vector<PropValue>& props, ULONG tag, ULONG ulFlags,
                                PropStream::CommitFn setProp, LPUNKNOWN* lppUnk, LastError& error) {
  if (!IsStreamType(tag)) {
    return error.Set(MAPI_E_INVALID_TYPE, "OpenProperty: only binary and text properties open as streams");
  }
  const bool change = (ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
  std::lock_guard lock(context->pst->Mutex());
  const auto pending = std::find_if(_pending.begin(), _pending.end(),
                                    [&](const pst::PcRecord& r) { return r.id == PROP_ID(tag); });
  // A stream over the file neither converts nor writes, hence the conditions. If the loaded value
  // turns out not to lie in a subnode, control falls through to the copy below.
  if (pending != _pending.end() && !change && !context->writable && pending->type == PROP_TYPE(tag) &&
      pending->type != PT_STRING8) {
    // Binary and UTF-16 values are stored as MAPI gives them: read from the file on demand.
    auto value = pc.Load(*pending);
    if (!value.ok()) return error.Set(value.status());
    if (value->in_subnode()) {
      *lppUnk = static_cast<IStream*>(MakeObject<PropStream>(context, std::move(value).value()).Detach());
      return S_OK;
    }
  }
  // With MAPI_CREATE the stored content is not read and the record stays pending. Load is called
  // directly because the mutex that Prepare takes is already held here.
  if (pending != _pending.end() && (ulFlags & MAPI_CREATE) == 0) {
    const SPropTagArray one{1, {tag}};
    const pst::Status loaded = Load(pc, codePage, &one, props);
    if (!loaded.ok()) return error.Set(loaded);
  }
  const HRESULT hr = StreamOfValue(FindProp(props, PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag))), tag, ulFlags,
                                   std::move(setProp), lppUnk);
  if (hr == MAPI_E_NOT_FOUND) return error.Set(hr, "OpenProperty: the object has no such property");
  return hr;
}

}  // namespace mapi::pst_provider
