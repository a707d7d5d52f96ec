/*
 * Copies a message between two MAPI objects using nothing but their interfaces. CopyMessageInto
 * creates the target, has CopyMessageContent fill it and then saves it. The content goes over in
 * three steps, properties, recipients and attachments, and the first failure ends the copy. An
 * embedded message is passed back to CopyMessageContent, which is how nesting of any depth is
 * handled. Identifiers from 0x8000 up have a meaning only within their own store, so MapNamedIds
 * translates them by name before they are written.
 */
#include "platform/mapi/pst_provider/message_copy.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/mapi/buffer.h"
#include "platform/mapi/com_ptr.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/tag_array.h"

namespace mapi::pst_provider {

bool IsTargetOwned(ULONG id) {
  // Compared by identifier, so the type in a tag does not matter. The recipient and attachment
  // tables are listed because CopyRecipients and CopyAttachments carry their content over.
  static constexpr ULONG kOwned[] = {
      PROP_ID(PR_ENTRYID),        PROP_ID(PR_RECORD_KEY),       PROP_ID(PR_PARENT_ENTRYID),
      PROP_ID(PR_STORE_ENTRYID),  PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_MAPPING_SIGNATURE),
      PROP_ID(PR_OBJECT_TYPE),    PROP_ID(PR_ACCESS_LEVEL),     PROP_ID(PR_ACCESS),
      PROP_ID(PR_INSTANCE_KEY),   PROP_ID(PR_HASATTACH),        PROP_ID(PR_MESSAGE_SIZE),
      PROP_ID(PR_ATTACH_NUM),     PROP_ID(PR_ATTACH_SIZE),      PROP_ID(PR_ROWID),
      PROP_ID(PR_MESSAGE_RECIPIENTS), PROP_ID(PR_MESSAGE_ATTACHMENTS)};
  return std::find(std::begin(kOwned), std::end(kOwned), id) != std::end(kOwned);
}

namespace {

// Target identifiers of source's named property identifiers (0x8000 and up) among values;
// names that cannot be mapped are left out of the result.
HRESULT MapNamedIds(IMAPIProp* source, IMAPIProp* target, const std::vector<PropValue>& values,
                    std::map<ULONG, ULONG>* mapping) {
  // Only the identifiers of values are used, never their contents, which lets CopyRecipients pass
  // placeholders.
  std::vector<ULONG> named;
  for (const PropValue& v : values) {
    if (v.Id() >= 0x8000) named.push_back(PROP_TAG(PT_UNSPECIFIED, v.Id()));
  }
  if (named.empty()) return S_OK;
  TagArray tags(named);
  LPSPropTagArray tagsIn = tags.Get();
  ULONG count = 0;
  Buffer<LPMAPINAMEID> names;
  HRESULT hr = source->GetNamesFromIDs(&tagsIn, nullptr, 0, &count, names.Out());
  if (FAILED(hr)) return S_OK;  // a source without names: its named values are not copied
  std::vector<LPMAPINAMEID> known;
  std::vector<ULONG> knownIds;
  for (ULONG i = 0; i < count && i < named.size(); ++i) {
    // known and knownIds grow together, so a missing name does not shift the pairing. With
    // identifiers 0x8001, 0x8002 and 0x8003 and no name for the second, knownIds is {0x8001,
    // 0x8003}, and the target's second answer belongs to 0x8003.
    if (names[i] == nullptr) continue;
    known.push_back(names[i]);
    knownIds.push_back(PROP_ID(named[i]));
  }
  if (known.empty()) return S_OK;
  Buffer<SPropTagArray> ids;
  hr = target->GetIDsFromNames(static_cast<ULONG>(known.size()), known.data(), MAPI_CREATE, ids.Out());
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < ids->cValues && i < knownIds.size(); ++i) {
    // A partly successful call passes the FAILED check, so each returned tag is tested by itself;
    // PT_ERROR marks a name the target gave no identifier.
    if (PROP_TYPE(ids->aulPropTag[i]) != PT_ERROR) (*mapping)[knownIds[i]] = PROP_ID(ids->aulPropTag[i]);
  }
  return S_OK;
}

// Copies every property of source that the target does not own, named ones remapped.
HRESULT CopyProps(IMAPIProp* source, IMAPIProp* target, const std::vector<ULONG>& alsoSkipped = {}) {
  ULONG count = 0;
  Buffer<SPropValue> all;
  HRESULT hr = source->GetProps(nullptr, 0, &count, all.Out());
  if (FAILED(hr)) return hr;
  std::vector<PropValue> values;
  for (const PropValue& v : PropValuesFromArray(all.Get(), count)) {
    // Object properties have no value to pass to SetProps; CopyAttachment opens an embedded
    // message separately.
    if (v.IsError() || v.Type() == PT_OBJECT || IsTargetOwned(v.Id())) continue;
    if (std::find(alsoSkipped.begin(), alsoSkipped.end(), v.Id()) != alsoSkipped.end()) continue;
    values.push_back(v);
  }
  std::map<ULONG, ULONG> mapping;
  hr = MapNamedIds(source, target, values, &mapping);
  if (FAILED(hr)) return hr;
  std::vector<PropValue> copied;
  copied.reserve(values.size());
  for (const PropValue& v : values) {
    if (v.Id() < 0x8000) {
      copied.push_back(v);
    } else if (auto it = mapping.find(v.Id()); it != mapping.end()) {
      // The type stays and only the identifier changes: if 0x8005 maps to 0x8123, tag 0x8005001F
      // becomes 0x8123001F.
      copied.push_back(PropValue::Make(PROP_TAG(v.Type(), it->second), v.Value()));
    }
  }
  if (copied.empty()) return S_OK;
  ULONG outCount = 0;
  Buffer<SPropValue> out;
  hr = PropValuesToArray(copied, &outCount, out.Out());
  if (FAILED(hr)) return hr;
  return target->SetProps(outCount, out.Get(), nullptr);
}

// Reads the whole recipient table, rewrites its named tags in place and hands the same rows to the
// target. Flags of 0 in ModifyRecipients make them replace the target's recipient list rather than
// add to it.
HRESULT CopyRecipients(IMessage* source, IMessage* target) {
  ComPtr<IMAPITable> table;
  HRESULT hr = source->GetRecipientTable(0, table.Out());
  if (FAILED(hr)) return hr;
  ComPtr<IMAPITable> all = std::move(table);
  // A message without recipients has nothing to copy, and its table may know no columns at
  // all (a table's columns are those its rows hold): SetColumns refuses an empty column set.
  ULONG recipients = 0;
  hr = all->GetRowCount(0, &recipients);
  if (FAILED(hr)) return hr;
  if (recipients == 0) return S_OK;
  // Every column of the table.
  Buffer<SPropTagArray> columns;
  hr = all->QueryColumns(TBL_ALL_COLUMNS, columns.Out());
  if (FAILED(hr)) return hr;
  std::vector<ULONG> kept;
  for (ULONG i = 0; i < columns->cValues; ++i) {
    const ULONG tag = columns->aulPropTag[i];
    // These two columns identify a row in the source's table and mean nothing in the target.
    if (PROP_ID(tag) != PROP_ID(PR_INSTANCE_KEY) && PROP_ID(tag) != PROP_ID(PR_ROWID)) kept.push_back(tag);
  }
  if (kept.empty()) return S_OK;  // rows without any recipient property
  const TagArray tags(kept);
  RowSet rows;
  hr = HrQueryAllRows(all.Get(), tags.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) return hr;
  if (rows.Count() == 0) return S_OK;
  // Named properties of recipients take the target's ids; those it cannot name are left out.
  std::vector<PropValue> named;
  for (ULONG r = 0; r < rows.Count(); ++r) {
    for (ULONG c = 0; c < rows[r].cValues; ++c) {
      const ULONG tag = rows[r].lpProps[c].ulPropTag;
      // MapNamedIds needs just the identifier, so a zero long stands in for the value. The same
      // identifier may come from several rows; repeats only set the same map key again.
      if (PROP_ID(tag) >= 0x8000 && PROP_TYPE(tag) != PT_ERROR) named.push_back(PropValue::Long(PROP_TAG(PT_LONG, PROP_ID(tag)), 0));
    }
  }
  if (!named.empty()) {
    std::map<ULONG, ULONG> mapping;
    hr = MapNamedIds(source, target, named, &mapping);
    if (FAILED(hr)) return hr;
    for (ULONG r = 0; r < rows.Count(); ++r) {
      for (ULONG c = 0; c < rows[r].cValues; ++c) {
        ULONG& tag = rows[r].lpProps[c].ulPropTag;
        if (PROP_ID(tag) < 0x8000 || PROP_TYPE(tag) == PT_ERROR) continue;
        const auto it = mapping.find(PROP_ID(tag));
        // A cell cannot be dropped without moving the others in its row, so an unmapped one is
        // marked PT_ERROR in place. The test above skips cells that were errors already.
        tag = it != mapping.end() ? PROP_TAG(PROP_TYPE(tag), it->second) : PROP_TAG(PT_ERROR, PROP_ID(tag));
      }
    }
  }
  // A row set has the layout of an address list.
  return target->ModifyRecipients(0, reinterpret_cast<LPADRLIST>(rows.Get()));
}

HRESULT CopyAttachment(IAttach* source, IAttach* target) {
  Buffer<SPropValue> method;
  // A missing or unreadable method counts as not embedded, and the attachment is then copied by
  // its properties alone.
  const bool embedded = HrGetOneProp(source, PR_ATTACH_METHOD, method.Out()) == S_OK &&
                        method->Value.l == static_cast<LONG>(ATTACH_EMBEDDED_MSG);
  HRESULT hr = CopyProps(source, target);
  if (FAILED(hr)) return hr;
  if (embedded) {
    ComPtr<IUnknown> from;
    hr = source->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, from.Out());
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> to;
    // The target attachment has no embedded message yet, so MAPI_CREATE is needed to make one, and
    // MAPI_MODIFY to write to it.
    hr = target->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, to.Out());
    if (FAILED(hr)) return hr;
    auto* fromMessage = static_cast<IMessage*>(from.Get());
    auto* toMessage = static_cast<IMessage*>(to.Get());
    hr = CopyMessageContent(fromMessage, toMessage);
    // The order of saves matters: the embedded message is saved into its attachment, then the
    // attachment into its message. Changes saved after the outer object would not be part of it.
    if (SUCCEEDED(hr)) hr = toMessage->SaveChanges(0);
    if (FAILED(hr)) return hr;
  }
  return target->SaveChanges(0);
}

HRESULT CopyAttachments(IMessage* source, IMessage* target) {
  ComPtr<IMAPITable> table;
  HRESULT hr = source->GetAttachmentTable(0, table.Out());
  if (FAILED(hr)) return hr;
  const TagArray tags{PR_ATTACH_NUM};
  RowSet rows;
  hr = HrQueryAllRows(table.Get(), tags.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue& num = rows[i].lpProps[0];
    // A row without an attachment number has an error tag in this column and is skipped, since
    // OpenAttach could not be given a number.
    if (num.ulPropTag != PR_ATTACH_NUM) continue;
    ComPtr<IAttach> from;
    hr = source->OpenAttach(num.Value.ul, nullptr, 0, from.Out());
    if (FAILED(hr)) return hr;
    ComPtr<IAttach> to;
    ULONG newNum = 0;
    // The target assigns its own number, so numbers may differ from the source's; PR_ATTACH_NUM is
    // accordingly among the properties CopyProps leaves out.
    hr = target->CreateAttach(nullptr, 0, &newNum, to.Out());
    if (FAILED(hr)) return hr;
    hr = CopyAttachment(from.Get(), to.Get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

// On failure the target keeps whatever was copied so far, unsaved; the caller decides whether to
// save or release it.
HRESULT CopyMessageContent(IMessage* source, IMessage* target) {
  if (source == nullptr || target == nullptr) return MAPI_E_INVALID_PARAMETER;
  HRESULT hr = CopyProps(source, target);
  if (SUCCEEDED(hr)) hr = CopyRecipients(source, target);
  if (SUCCEEDED(hr)) hr = CopyAttachments(source, target);
  return hr;
}

HRESULT CopyMessageInto(IMessage* source, IMAPIFolder* destination, std::string* why) {
  if (source == nullptr || destination == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Returns hr unchanged, so it can wrap a return value. The object asked must be the one whose
  // call failed, and still be alive. *why is left untouched when that object has no text; flags of
  // 0 ask for 8-bit text, which fits std::string.
  const auto explain = [why](IMAPIProp* object, HRESULT hr) {
    Buffer<MAPIERROR> error;
    if (why != nullptr && object != nullptr && object->GetLastError(hr, 0, error.Out()) == S_OK && error &&
        error->lpszError != nullptr) {
      *why = error->lpszError;
    }
    return hr;
  };
  ComPtr<IMessage> target;
  HRESULT hr = destination->CreateMessage(nullptr, 0, target.Out());
  // No target exists at this point, so the folder is asked for the error text; later failures are
  // looked up on the message.
  if (FAILED(hr)) return explain(destination, hr);
  hr = CopyMessageContent(source, target.Get());
  if (SUCCEEDED(hr)) hr = target->SaveChanges(0);
  return FAILED(hr) ? explain(target.Get(), hr) : hr;
}

}  // namespace mapi::pst_provider
