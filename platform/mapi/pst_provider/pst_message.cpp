/*
 * Presents one stored message through the MAPI message interface, answering reads from an opened
 * copy of it and a property list built from that copy. A change runs through the store's writer
 * inside Finish, which then opens the message again so that later reads see the new state. An
 * attachment's number is its position in _attachmentIds, where 0 marks a slot with nothing stored
 * behind it. A new attachment waits in _created until it has been saved itself and SaveChanges
 * writes it. The file's mutex guards the attachment list and has to be held before Finish is
 * called.
 */
#include "platform/mapi/pst_provider/pst_message.h"

#include <algorithm>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/named_props.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_attach.h"
#include "platform/mapi/pst_provider/recipient_rows.h"
#include "platform/mapi/table.h"

namespace mapi::pst_provider {
namespace {

// Writes the number as four bytes, lowest first, whatever the byte order of the machine: 258 gives
// 02 01 00 00.
PropValue InstanceKey(ULONG number) {
  const BYTE key[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                       static_cast<BYTE>(number >> 24)};
  return PropValue::Binary(PR_INSTANCE_KEY, key, sizeof key);
}

}  // namespace

// The code page is read from the member _message, not from the parameter, which has been moved
// from by then; _message must therefore be declared before _codePage in the class. A parentNid of
// 0 marks an embedded message, which CheckChange keeps read-only.
PstMessage::PstMessage(std::shared_ptr<StoreContext> context, pst::Message message, std::uint32_t parentNid)
    : PstPropObject(std::move(context), "IMessage"),
      _message(std::move(message)),
      _codePage(_message.code_page()),
      _parentNid(parentNid) {
  ReadProps();
}

// Rebuilds the property list from the current _message. Collect is handed the list that
// MessageProps has just made, so the two steps can't be swapped. Both the constructor and Finish
// rely on this, and _message has to be in place before the call.
void PstMessage::ReadProps() {
  _props = MessageProps(*_context, _message, _parentNid, ValueSizes::kSmallOnly);
  _large.Collect(_message.properties(), _codePage, _props);
}

HRESULT PstMessage::PrepareProps(const SPropTagArray* tags) {
  return _large.Prepare(*_context, _message.properties(), _codePage, tags, _props, _error);
}

std::vector<PropValue> PstMessage::ListedProps() const { return _large.Listed(_props); }

// Offers two routes: a value as an IStream, or one of the two tables as IMAPITable. A null
// interface pointer names neither and is refused.
HRESULT PstMessage::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::OpenProperty");
  if (lpiid != nullptr && *lpiid == IID_IStream) {
    // Stays empty for a stream opened without MAPI_MODIFY or MAPI_CREATE. CheckChange runs before
    // the commit function is made, so a read-only message refuses at open and not at the later
    // commit.
    PropStream::CommitFn commit;
    if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) {
      if (const HRESULT hr = CheckChange("IMessage::OpenProperty"); FAILED(hr)) return hr;
      commit = CommitThrough(this, ulPropTag);
    }
    return _large.OpenStream(_context, _message.properties(), _codePage, _props, ulPropTag, ulFlags, std::move(commit),
                             lppUnk, _error);
  }
  if (lpiid == nullptr || !(*lpiid == IID_IMAPITable)) {
    return _error.Set(MAPI_E_NO_SUPPORT, "OpenProperty: only the recipient and attachment tables and values as IID_IStream are available");
  }
  // The tables are views for reading; recipients and attachments change through ModifyRecipients,
  // CreateAttach and DeleteAttach.
  if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) return RefuseChange(*_context, _error, "IMessage::OpenProperty");
  LPMAPITABLE table = nullptr;
  HRESULT hr = MAPI_E_NO_SUPPORT;
  if (ulPropTag == PR_MESSAGE_RECIPIENTS) {
    // The two table getters lock the file's mutex themselves, so it is not taken in this method.
    hr = GetRecipientTable(0, &table);
  } else if (ulPropTag == PR_MESSAGE_ATTACHMENTS) {
    hr = GetAttachmentTable(0, &table);
  } else {
    return _error.Set(hr, "OpenProperty: only the recipient and attachment tables and values as IID_IStream are available");
  }
  *lppUnk = table;
  return hr;
}

// Fills the list once per object and never again, because callers hold attachment numbers that are
// positions in it; reading it anew could shift them. CreateAttach, SaveChanges and DeleteAttach
// keep it up to date by hand. After a failure the flag stays false and the next call tries again.
// Callers hold the file's mutex.
HRESULT PstMessage::LoadAttachmentIds() {
  if (_attachmentsLoaded) return S_OK;
  auto ids = _message.AttachmentIds();
  if (!ids.ok()) return _error.Set(ids.status());
  _attachmentIds = std::move(ids).value();
  _attachmentsLoaded = true;
  return S_OK;
}

HRESULT PstMessage::GetAttachmentTable(ULONG, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::GetAttachmentTable");
  std::vector<TableRow> rows;
  {
    // The lock covers just the reading. The rows are finished by the end of the block and are
    // moved into the table after the mutex is released.
    std::lock_guard lock(_context->pst->Mutex());
    if (const HRESULT hr = LoadAttachmentIds(); FAILED(hr)) return hr;
    for (std::size_t i = 0; i < _attachmentIds.size(); ++i) {
      // A slot is also 0 while a new attachment waits to be written, so the table leaves those out
      // too. Numbers keep their gaps: with slots {A, 0, C} the rows have numbers 0 and 2 and
      // instance keys 1 and 3.
      if (_attachmentIds[i] == 0) continue;  // deleted
      auto attachment = _message.OpenAttachment(_attachmentIds[i]);
      if (!attachment.ok()) return _error.Set(attachment.status());
      TableRow row = AttachProps(*_context, attachment.value(), _codePage, static_cast<ULONG>(i), ValueSizes::kSmallOnly);
      // kSmallOnly may still let a short attachment's data through, so it is taken out here
      // whatever its size. Comparing ids and not full tags removes it under any property type.
      row.erase(std::remove_if(row.begin(), row.end(), [](const PropValue& v) { return v.Id() == PROP_ID(PR_ATTACH_DATA_BIN); }),
                row.end());
      PutProp(row, InstanceKey(static_cast<ULONG>(i) + 1));
      rows.push_back(std::move(row));
    }
  }
  return CreateTable(std::move(rows), {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_A,
                                       PR_ATTACH_SIZE, PR_RENDERING_POSITION},
                     lppTable);
}

HRESULT PstMessage::OpenAttach(ULONG ulAttachmentNum, LPCIID, ULONG ulFlags, LPATTACH* lppAttach) {
  if (lppAttach == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::OpenAttach");
  // With MAPI_BEST_ACCESS the call goes on; without it, a request to modify is refused before the
  // mutex is taken.
  if ((ulFlags & MAPI_MODIFY) != 0 && (ulFlags & MAPI_BEST_ACCESS) == 0) {
    return RefuseChange(*_context, _error, "IMessage::OpenAttach");
  }
  std::lock_guard lock(_context->pst->Mutex());
  if (const HRESULT hr = LoadAttachmentIds(); FAILED(hr)) return hr;
  // Has to come before the slot test: a new attachment's slot still holds 0 and would be reported
  // as not found. The caller gets the waiting object itself, so what it sets there is what
  // SaveChanges later writes.
  if (auto created = _created.find(ulAttachmentNum); created != _created.end()) {
    return HandOut(ComPtr<PstNewAttach>(created->second), lppAttach);
  }
  if (ulAttachmentNum >= _attachmentIds.size() || _attachmentIds[ulAttachmentNum] == 0) {
    return _error.Set(MAPI_E_NOT_FOUND, "OpenAttach: the message has no attachment " + std::to_string(ulAttachmentNum));
  }
  auto attachment = _message.OpenAttachment(_attachmentIds[ulAttachmentNum]);
  if (!attachment.ok()) return _error.Set(attachment.status());
  return HandOut(MakeObject<PstAttach>(_context, std::move(attachment).value(), _codePage, ulAttachmentNum), lppAttach);
}

// Writes nothing to the file. The attachment reaches it only when its own changes are saved and
// SaveChanges of the message follows.
HRESULT PstMessage::CreateAttach(LPCIID, ULONG, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) {
  if (lppAttach != nullptr) *lppAttach = nullptr;
  if (lpulAttachmentNum != nullptr) *lpulAttachmentNum = 0;
  QUARVEL_MAPI_FAULT_POINT("IMessage::CreateAttach");
  if (lppAttach == nullptr || lpulAttachmentNum == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (const HRESULT hr = CheckChange("IMessage::CreateAttach"); FAILED(hr)) return hr;
  std::lock_guard lock(_context->pst->Mutex());
  if (const HRESULT hr = LoadAttachmentIds(); FAILED(hr)) return hr;
  // The new number is the length of the list, so a deleted attachment's number is not given out
  // again by this object: with slots {A, 0, C} the next one is 3.
  const auto num = static_cast<ULONG>(_attachmentIds.size());
  _attachmentIds.push_back(0);  // taken by the new attachment until it is written
  auto attach = MakeObject<PstNewAttach>(_context, num);
  _created[num] = attach;
  *lpulAttachmentNum = num;
  return HandOut(std::move(attach), lppAttach);
}

HRESULT PstMessage::SaveChanges(ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::SaveChanges");
  if (!_context->writable || _parentNid == 0) return S_OK;  // nothing of it can have changed
  // The inputs are gathered before the first write, so one that can't be produced ends the save
  // with the file unchanged by this call.
  std::vector<std::pair<ULONG, pst::AttachmentInput>> inputs;
  for (const auto& [num, attach] : _created) {
    // An attachment the caller has not saved stays in _created, and a later SaveChanges can still
    // pick it up.
    if (!attach->Saved()) continue;
    auto input = attach->Input();
    if (!input.ok()) return _error.Set(input.status());
    inputs.emplace_back(num, std::move(input).value());
  }
  std::lock_guard lock(_context->pst->Mutex());
  // With no attachment to write, what remains is to flush, since SetProps, DeleteProps,
  // ModifyRecipients and DeleteAttach hand their changes to the writer at the time of the call.
  if (inputs.empty()) {
    const pst::Status flushed = _context->pst->Flush();
    return flushed.ok() ? S_OK : _error.Set(HrFromStatus(flushed), "IMessage::SaveChanges: " + flushed.message());
  }
  pst::PstWriter& writer = *_context->pst->Writer();
  std::vector<std::pair<ULONG, pst::Nid>> written;
  const auto addAll = [&]() -> pst::Status {
    // Each run starts with an empty list, so ids from a run that was undone can't be mixed with
    // those of a later one.
    written.clear();
    for (const auto& [num, input] : inputs) {
      PST_ASSIGN_OR_RETURN(const pst::Nid nid, writer.AddAttachment(_message.nid(), input));
      written.emplace_back(num, nid);
    }
    return pst::Status::Ok();
  };
  std::size_t bytes = 0;
  for (const auto& entry : inputs) bytes += SizeOf(entry.second);
  // This is the one change in the class marked durable; the others leave that at its default. All
  // the attachments go in as a single change.
  const HRESULT hr = Finish(addAll, "SaveChanges", {.durable = true, .bytes = bytes});
  if (FAILED(hr)) return hr;
  // The slots and _created are touched only after success, so a failed write leaves the
  // attachments waiting. The loop walks written, which makes it valid to erase from _created
  // inside it. Each slot exists already, as CreateAttach added it.
  for (const auto& [num, nid] : written) {
    _attachmentIds[num] = nid;
    _created.erase(num);
  }
  return S_OK;
}

HRESULT PstMessage::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::DeleteAttach");
  if (const HRESULT hr = CheckChange("IMessage::DeleteAttach"); FAILED(hr)) return hr;
  std::lock_guard lock(_context->pst->Mutex());
  if (const HRESULT hr = LoadAttachmentIds(); FAILED(hr)) return hr;
  // Dropping a waiting attachment needs no write. Its slot stays in the list as 0, so later calls
  // with this number give MAPI_E_NOT_FOUND.
  if (_created.erase(ulAttachmentNum) != 0) return S_OK;  // never written
  if (ulAttachmentNum >= _attachmentIds.size() || _attachmentIds[ulAttachmentNum] == 0) {
    return _error.Set(MAPI_E_NOT_FOUND, "DeleteAttach: the message has no attachment " + std::to_string(ulAttachmentNum));
  }
  const pst::Nid gone = _attachmentIds[ulAttachmentNum];
  const HRESULT hr =
      Finish([&] { return _context->pst->Writer()->DeleteAttachment(_message.nid(), gone); }, "DeleteAttach", {});
  // The slot is cleared and not erased, and only once the file has changed. Deleting number 1 of
  // {A, B, C} leaves {A, 0, C}, and number 2 still opens C.
  if (SUCCEEDED(hr)) _attachmentIds[ulAttachmentNum] = 0;  // numbers of the others stay
  return hr;
}

HRESULT PstMessage::GetRecipientTable(ULONG, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::GetRecipientTable");
  std::vector<TableRow> rows;
  {
    std::lock_guard lock(_context->pst->Mutex());
    auto recipients = _message.Recipients();
    if (!recipients.ok()) return _error.Set(recipients.status());
    for (const pst::Recipient& recipient : recipients.value()) {
      TableRow row;
      for (const pst::PropertyValue& value : recipient.properties) {
        // A stored value with no MAPI counterpart is left out of the row; the rest of the
        // recipient is still listed.
        if (auto converted = ToMapiValue(value, _codePage)) PutProp(row, std::move(*converted));
      }
      // This is the number a caller passes back as PR_ROWID to name the recipient in
      // ModifyRecipients.
      PutProp(row, PropValue::Long(PR_ROWID, static_cast<LONG>(recipient.row_id)));
      PutProp(row, InstanceKey(recipient.row_id + 1));
      rows.push_back(std::move(row));
    }
  }
  return CreateTable(std::move(rows), {PR_ROWID, PR_INSTANCE_KEY, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_A,
                                       PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A, PR_ENTRYID},
                     lppTable);
}

HRESULT PstMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::ModifyRecipients");
  if (lpMods == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (const HRESULT hr = CheckChange("IMessage::ModifyRecipients"); FAILED(hr)) return hr;
  // Flags 0 and MODRECIP_ADD both give kAdd; they are told apart only by the ulFlags == 0 argument
  // passed to ChangeRecipients. The tests compare for equality, so a combination such as
  // MODRECIP_ADD with MODRECIP_MODIFY is refused.
  RecipientChange::Kind kind = RecipientChange::Kind::kAdd;
  if (ulFlags == MODRECIP_MODIFY) {
    kind = RecipientChange::Kind::kModify;
  } else if (ulFlags == MODRECIP_REMOVE) {
    kind = RecipientChange::Kind::kRemove;
  } else if (ulFlags != 0 && ulFlags != MODRECIP_ADD) {
    return _error.Set(MAPI_E_INVALID_PARAMETER, "ModifyRecipients: flags must be 0 or one of MODRECIP_ADD, "
                                                "MODRECIP_MODIFY and MODRECIP_REMOVE");
  }
  // Every entry is checked and converted before the mutex is taken, so a bad entry anywhere in the
  // list means that none of them is applied.
  std::vector<RecipientChange> changes;
  for (ULONG i = 0; i < lpMods->cEntries; ++i) {
    const ADRENTRY& entry = lpMods->aEntries[i];
    if (entry.cValues != 0 && entry.rgPropVals == nullptr) return MAPI_E_INVALID_PARAMETER;
    RecipientChange change;
    change.kind = kind;
    bool named = false;
    for (const PropValue& v : PropValuesFromArray(entry.rgPropVals, entry.cValues)) {
      if (v.Id() == PROP_ID(PR_ROWID)) {
        // A PR_ROWID without a long value doesn't count as naming a row. Otherwise its fallback of
        // 0 would pick the recipient whose row id really is 0.
        named = v.AsLong().has_value();
        change.row_id = static_cast<std::uint32_t>(v.AsLong().value_or(0));
        continue;
      }
      // The instance key is derived from the row id when the table is built, so it is not stored.
      // A removal needs the row id alone.
      if (v.Id() == PROP_ID(PR_INSTANCE_KEY) || kind == RecipientChange::Kind::kRemove) continue;
      if (auto input = ToPropertyInput(v)) change.values.push_back(std::move(*input));
    }
    if (kind != RecipientChange::Kind::kAdd && !named) {
      return _error.Set(MAPI_E_INVALID_PARAMETER, "ModifyRecipients: entry " + std::to_string(i) + " has no PR_ROWID");
    }
    changes.push_back(std::move(change));
  }
  std::lock_guard lock(_context->pst->Mutex());
  std::size_t bytes = 0;
  for (const RecipientChange& change : changes) bytes += SizeOf(change.values);
  return Finish([&] { return ChangeRecipients(*_context->pst->Writer(), _message.nid(), ulFlags == 0, changes); },
                "ModifyRecipients", {.bytes = bytes});
}

// The shared test for methods that change the message, made before the mutex is taken and before
// any write. SaveChanges tests the same two conditions itself, because there they mean success
// with nothing to do.
HRESULT PstMessage::CheckChange(const char* method) {
  if (!_context->writable) return RefuseChange(*_context, _error, method);
  if (_parentNid == 0) return _error.Set(MAPI_E_NO_SUPPORT, std::string(method) + ": embedded messages are read-only");
  return S_OK;
}

// Runs one change and brings the object back in line with the file. REQUIRES: the file's mutex is
// held. The message is found again by its node id, and _attachmentIds is left for the caller to
// adjust.
HRESULT PstMessage::Finish(const std::function<pst::Status()>& change, const char* method,
                           const OpenPst::ChangeInfo& info) {
  const pst::Status status = _context->pst->Apply(change, info);
  // Read again after a failure too: the undone change may have touched the message's nodes.
  auto reopened = _context->pst->File().OpenMessage(_message.nid());
  // If the message can't be opened again, the earlier _message and _props stay in use together, so
  // they still match each other.
  if (reopened.ok()) {
    _message = std::move(reopened).value();
    ReadProps();
  }
  // The failure of the change is reported ahead of a failure to reopen, since it is the one that
  // tells the caller the request was not carried out.
  if (!status.ok()) return _error.Set(HrFromStatus(status), std::string(method) + ": " + status.message());
  if (!reopened.ok()) return _error.Set(reopened.status());
  return S_OK;
}

namespace {

// Compares property ids without their types, so a computed property is recognised under whatever
// type the caller gives it. SetProps and DeleteProps share this list, which keeps them in
// agreement about what can't be changed.
bool IsComputedMessageProp(ULONG id) {
  static constexpr ULONG kComputed[] = {
      PROP_ID(PR_ENTRYID),       PROP_ID(PR_RECORD_KEY),       PROP_ID(PR_PARENT_ENTRYID),
      PROP_ID(PR_STORE_ENTRYID), PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_MAPPING_SIGNATURE),
      PROP_ID(PR_OBJECT_TYPE),   PROP_ID(PR_ACCESS_LEVEL),     PROP_ID(PR_INSTANCE_KEY),
      PROP_ID(PR_HASATTACH),     PROP_ID(PR_MESSAGE_SIZE)};
  return std::find(std::begin(kComputed), std::end(kComputed), id) != std::end(kComputed);
}

}  // namespace

// Refuses values one by one and writes the rest as a single change. Given three values of which
// the second is PR_ENTRYID, the first and third are written and the problem carries index 1, the
// position in the caller's array.
HRESULT PstMessage::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::SetProps");
  if (cValues != 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (const HRESULT hr = CheckChange("IMessage::SetProps"); FAILED(hr)) return hr;
  std::vector<SPropProblem> problems;
  std::vector<pst::PropertyInput> inputs;
  for (ULONG i = 0; i < cValues; ++i) {
    const PropValue value = PropValue::FromSPropValue(lpPropArray[i]);
    // Tested before the conversion, so a computed property of an unsupported type is reported as
    // MAPI_E_COMPUTED and not as MAPI_E_INVALID_TYPE.
    if (IsComputedMessageProp(value.Id())) {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
    } else if (auto input = ToPropertyInput(value)) {
      inputs.push_back(std::move(*input));
    } else {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_INVALID_TYPE});
    }
  }
  // When every value was refused, the file is not touched. If the write fails, the method returns
  // before the problems are handed out and *lppProblems stays null.
  if (!inputs.empty()) {
    std::lock_guard lock(_context->pst->Mutex());
    const HRESULT hr =
        Finish([&] { return _context->pst->Writer()->SetMessageProperties(_message.nid(), inputs); }, "SetProps",
               {.bytes = SizeOf(inputs)});
    if (FAILED(hr)) return hr;
  }
  return HandOutProblems(problems, lppProblems);
}

HRESULT PstMessage::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::DeleteProps");
  if (lpPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (const HRESULT hr = CheckChange("IMessage::DeleteProps"); FAILED(hr)) return hr;
  std::vector<SPropProblem> problems;
  // The tags are checked against the properties the object currently holds, and those that can't
  // be deleted go to problems. Only the ids that remain reach the writer, through the same call
  // SetProps uses, with no values to set.
  const std::vector<std::uint16_t> ids = DeletablePropIds(*lpPropTagArray, _props, IsComputedMessageProp, &problems);
  if (!ids.empty()) {
    std::lock_guard lock(_context->pst->Mutex());
    const HRESULT hr =
        Finish([&] { return _context->pst->Writer()->SetMessageProperties(_message.nid(), {}, ids); }, "DeleteProps", {});
    if (FAILED(hr)) return hr;
  }
  return HandOutProblems(problems, lppProblems);
}

}  // namespace mapi::pst_provider
