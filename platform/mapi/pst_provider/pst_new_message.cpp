/*
 * Collects a new message in memory as property lists, recipient rows and attachment slots, and
 * turns the whole tree into one writer input when it is saved. SaveChanges of a message with a
 * folder calls Input, which takes in the saved attachments; each attachment's Input in turn calls
 * that of its embedded message. The result goes to the writer in one Apply under the file's mutex.
 * An attachment has to be saved before its message, or it is left out. After the first save the
 * message remembers its node, and later saves send its properties only.
 */
#include "platform/mapi/pst_provider/pst_new_message.h"

#include <algorithm>
#include <optional>

#include "platform/mapi/pst_provider/prop_stream.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "platform/mapi/table.h"
#include "platform/mapi/tag_array.h"

namespace mapi::pst_provider {

// Compares ids without their types, so a property is left out whichever type it was set with.
bool IsComputedByWriter(ULONG id) {
  static constexpr ULONG kComputed[] = {
      PROP_ID(PR_ENTRYID),       PROP_ID(PR_RECORD_KEY),        PROP_ID(PR_PARENT_ENTRYID),
      PROP_ID(PR_STORE_ENTRYID), PROP_ID(PR_STORE_RECORD_KEY),  PROP_ID(PR_MAPPING_SIGNATURE),
      PROP_ID(PR_OBJECT_TYPE),   PROP_ID(PR_ACCESS_LEVEL),      PROP_ID(PR_ACCESS),
      PROP_ID(PR_INSTANCE_KEY),  PROP_ID(PR_HASATTACH),         PROP_ID(PR_MESSAGE_SIZE),
      PROP_ID(PR_ATTACH_NUM),    PROP_ID(PR_ATTACH_SIZE),       PROP_ID(PR_ROWID)};
  return std::find(std::begin(kComputed), std::end(kComputed), id) != std::end(kComputed);
}

// Keep this list apart from the one above: using that one for recipients would drop their
// PR_ENTRYID and with it the address the row names.
bool IsRecipientTableOwned(ULONG id) {
  static constexpr ULONG kOwned[] = {PROP_ID(PR_ROWID),           PROP_ID(PR_INSTANCE_KEY),
                                     PROP_ID(PR_PARENT_ENTRYID),  PROP_ID(PR_STORE_ENTRYID),
                                     PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_MAPPING_SIGNATURE),
                                     PROP_ID(PR_ACCESS_LEVEL),    PROP_ID(PR_ACCESS)};
  return std::find(std::begin(kOwned), std::end(kOwned), id) != std::end(kOwned);
}

namespace {

// The writer's input of values, those leftOut names left out.
std::vector<pst::PropertyInput> InputsWithout(const std::vector<PropValue>& values, bool (*leftOut)(ULONG id)) {
  std::vector<pst::PropertyInput> inputs;
  for (const PropValue& v : values) {
    if (leftOut(v.Id())) continue;
    // A value that has no writer form is skipped without failing the input.
    if (auto input = ToPropertyInput(v)) inputs.push_back(std::move(*input));
  }
  return inputs;
}

// A null array is accepted when cValues is 0. Both callers clear *lppProblems first, so the early
// return leaves it null.
HRESULT SetInto(std::vector<PropValue>& props, ULONG cValues, LPSPropValue lpPropArray,
                LPSPropProblemArray* lppProblems) {
  if (cValues != 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> problems;
  SetPropsInto(props, cValues, lpPropArray, &problems);
  return HandOutProblems(problems, lppProblems);
}

// A null tag array is an error even when there is nothing to delete, as no separate count says
// that it is empty.
HRESULT DeleteFrom(std::vector<PropValue>& props, LPSPropTagArray tags, LPSPropProblemArray* lppProblems) {
  if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> problems;
  DeletePropsFrom(props, *tags, &problems);
  return HandOutProblems(problems, lppProblems);
}

}  // namespace

// Calls the message overload below, which calls this one for its attachments; the recursion ends
// at attachments with no embedded message. An attachment with 100 bytes of properties that embeds
// a message of 40 bytes counts as 140.
std::size_t SizeOf(const pst::AttachmentInput& attachment) {
  return SizeOf(attachment.properties) + (attachment.embedded ? SizeOf(*attachment.embedded) : 0);
}

std::size_t SizeOf(const pst::MessageInput& message) {
  std::size_t size = SizeOf(message.properties);
  for (const auto& recipient : message.recipients) size += SizeOf(recipient);
  for (const auto& attachment : message.attachments) size += SizeOf(attachment);
  return size;
}

std::vector<pst::PropertyInput> InputsOf(const std::vector<PropValue>& values) {
  return InputsWithout(values, IsComputedByWriter);
}

std::vector<pst::PropertyInput> RecipientInputsOf(const std::vector<PropValue>& values) {
  return InputsWithout(values, IsRecipientTableOwned);
}



// These values let a client read a new message like a stored one. Of the three only
// PR_MESSAGE_FLAGS reaches the writer; InputsOf leaves out the object type and access level.
PstNewMessage::PstNewMessage(std::shared_ptr<StoreContext> context, std::uint32_t folderNid)
    : PstPropObject(std::move(context), "IMessage"), _folderNid(folderNid) {
  _props.push_back(PropValue::Long(PR_MESSAGE_FLAGS, static_cast<LONG>(MSGFLAG_UNSENT)));
  _props.push_back(PropValue::Long(PR_OBJECT_TYPE, MAPI_MESSAGE));
  _props.push_back(PropValue::Long(PR_ACCESS_LEVEL, MAPI_MODIFY));
}

// Defined here because releasing the attachments needs the full PstNewAttach, which is only
// declared where the header defines this class.
PstNewMessage::~PstNewMessage() = default;

// Builds a copy and leaves the message as it is, so a save that fails can be tried again.
pst::Result<pst::MessageInput> PstNewMessage::Input() const {
  pst::MessageInput input;
  input.properties = InputsOf(_props);
  for (const auto& recipient : _recipients) input.recipients.push_back(RecipientInputsOf(recipient));
  for (const auto& attach : _attachments) {
    // Null slots are deleted attachments, and unsaved ones are passed over without an error.
    // Positions therefore close up: with attachments 0, 1 and 2 saved and 1 deleted, the input
    // holds 0 and 2 as its first and second.
    if (!attach || !attach->Saved()) continue;
    PST_ASSIGN_OR_RETURN(pst::AttachmentInput a, attach->Input());
    input.attachments.push_back(std::move(a));
  }
  return input;
}

HRESULT PstNewMessage::SaveChanges(ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::SaveChanges");
  // Nothing is captured at this point: the holder's Input reads the embedded message as it stands
  // when the outer message is saved.
  if (_folderNid == 0) return S_OK;  // embedded: written with the message holding it
  // Built before the mutex is taken, since it reads only this object's memory; a failure here
  // leaves the file untouched.
  auto input = Input();
  if (!input.ok()) return _error.Set(input.status());
  std::lock_guard lock(_context->pst->Mutex());
  pst::PstWriter& writer = *_context->pst->Writer();
  // The change below sets _savedNid before Apply has finished. If Apply then fails, the old value
  // must come back, or the next save would update a message that was never stored instead of
  // creating it.
  const std::uint32_t previous = _savedNid;
  const pst::Status status = _context->pst->Apply(
      [&]() -> pst::Status {
        // From the second save on, only properties are sent; recipients and attachments changed
        // after the first save stay in memory.
        if (_savedNid != 0) return writer.SetMessageProperties(_savedNid, input->properties);
        PST_ASSIGN_OR_RETURN(_savedNid, writer.CreateMessage(_folderNid, input.value()));
        return pst::Status::Ok();
      },
      {.durable = true, .bytes = SizeOf(input.value())});
  if (!status.ok()) {
    _savedNid = previous;
    return _error.Set(HrFromStatus(status), "IMessage::SaveChanges: " + status.message());
  }
  // Set only after a successful write, when the node is known. InputsOf leaves all three out, so a
  // later save does not write them as properties.
  const Bytes entryId = _context->EntryIdOf(_savedNid);
  PutProp(_props, PropValue::Binary(PR_ENTRYID, entryId));
  PutProp(_props, PropValue::Binary(PR_RECORD_KEY, entryId));
  PutProp(_props, PropValue::Binary(PR_PARENT_ENTRYID, _context->EntryIdOf(_folderNid)));
  return S_OK;
}

// Changes the list in memory only, also after a first save; another SaveChanges is needed to bring
// the change to the file.
HRESULT PstNewMessage::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::SetProps");
  return SetInto(_props, cValues, lpPropArray, lppProblems);
}

HRESULT PstNewMessage::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::DeleteProps");
  return DeleteFrom(_props, lpPropTagArray, lppProblems);
}

HRESULT PstNewMessage::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::OpenProperty");
  if (lpiid == nullptr || !(*lpiid == IID_IStream)) {
    return _error.Set(MAPI_E_NO_SUPPORT, "OpenProperty: new messages open values as IID_IStream only");
  }
  // The value is looked up by id with no type, so a request for PR_BODY_W also finds a body set as
  // PR_BODY_A. The requested tag is passed along for the stream and for its commit to this
  // message.
  const HRESULT hr = StreamOfValue(FindProp(_props, PROP_TAG(PT_UNSPECIFIED, PROP_ID(ulPropTag))), ulPropTag, ulFlags,
                                   CommitThrough(this, ulPropTag), lppUnk);
  return FAILED(hr) ? _error.Set(hr, "OpenProperty: the message has no such binary or text property") : hr;
}

HRESULT PstNewMessage::GetAttachmentTable(ULONG, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::GetAttachmentTable");
  std::vector<TableRow> rows;
  for (std::size_t i = 0; i < _attachments.size(); ++i) {
    // Deleted slots give no row, but attachments not yet saved do, unlike in Input.
    if (!_attachments[i]) continue;
    ULONG count = 0;
    Buffer<SPropValue> values;
    const TagArray tags{PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_A};
    _attachments[i]->GetProps(tags.Get(), 0, &count, values.Out());
    TableRow row = TableRowFromProps(values.Get(), count);
    // The number comes from the slot, so that it is the one OpenAttach and DeleteAttach take. If
    // the first of two attachments is deleted, the remaining row says 1.
    PutProp(row, PropValue::Long(PR_ATTACH_NUM, static_cast<LONG>(i)));
    rows.push_back(std::move(row));
  }
  // The rows are moved into the table, so it is a snapshot: attachments added or deleted later do
  // not show in it.
  return CreateTable(std::move(rows), {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_A}, lppTable);
}

HRESULT PstNewMessage::OpenAttach(ULONG ulAttachmentNum, LPCIID, ULONG, LPATTACH* lppAttach) {
  if (lppAttach == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppAttach = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::OpenAttach");
  if (ulAttachmentNum >= _attachments.size() || !_attachments[ulAttachmentNum]) {
    return _error.Set(MAPI_E_NOT_FOUND, "OpenAttach: the message has no attachment " + std::to_string(ulAttachmentNum));
  }
  // The caller gets a reference of its own to the same object the message holds, so changes made
  // through it are part of what the message writes.
  return HandOut(ComPtr<PstNewAttach>(_attachments[ulAttachmentNum]), lppAttach);
}

HRESULT PstNewMessage::CreateAttach(LPCIID, ULONG, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) {
  if (lppAttach != nullptr) *lppAttach = nullptr;
  if (lpulAttachmentNum != nullptr) *lpulAttachmentNum = 0;
  QUARVEL_MAPI_FAULT_POINT("IMessage::CreateAttach");
  // Checked after both outputs are cleared, so whichever pointer is valid holds a defined value
  // even when the other is null.
  if (lppAttach == nullptr || lpulAttachmentNum == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Numbers are not reused, because deleting leaves its slot in place: create, delete and create
  // again gives 0 and then 1.
  const ULONG num = static_cast<ULONG>(_attachments.size());
  _attachments.push_back(MakeObject<PstNewAttach>(_context, num));
  *lpulAttachmentNum = num;
  return HandOut(ComPtr<PstNewAttach>(_attachments.back()), lppAttach);
}

HRESULT PstNewMessage::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::DeleteAttach");
  if (ulAttachmentNum >= _attachments.size() || !_attachments[ulAttachmentNum]) {
    return _error.Set(MAPI_E_NOT_FOUND, "DeleteAttach: the message has no attachment " + std::to_string(ulAttachmentNum));
  }
  // The slot is emptied rather than erased, since erasing would renumber the attachments after it.
  // A client still holding the attachment can go on using it, but it is no longer written.
  _attachments[ulAttachmentNum].Reset();
  return S_OK;
}

HRESULT PstNewMessage::GetRecipientTable(ULONG, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMessage::GetRecipientTable");
  std::vector<TableRow> rows;
  for (std::size_t i = 0; i < _recipients.size(); ++i) {
    TableRow row = _recipients[i];
    // Rows are kept without PR_ROWID, which ModifyRecipients strips; the id is put back from
    // _recipientIds, which runs parallel to _recipients.
    PutProp(row, PropValue::Long(PR_ROWID, _recipientIds[i]));
    rows.push_back(std::move(row));
  }
  return CreateTable(std::move(rows), {PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A}, lppTable);
}

HRESULT PstNewMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
  QUARVEL_MAPI_FAULT_POINT("IMessage::ModifyRecipients");
  if (lpMods == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (ulFlags != 0 && ulFlags != MODRECIP_ADD && ulFlags != MODRECIP_MODIFY && ulFlags != MODRECIP_REMOVE) {
    return _error.Set(MAPI_E_INVALID_PARAMETER, "ModifyRecipients: flags must be 0 or one of MODRECIP_ADD, "
                                                "MODRECIP_MODIFY and MODRECIP_REMOVE");
  }
  // Changes are made on copies: a failing entry leaves the recipients as they were.
  auto recipients = ulFlags == 0 ? decltype(_recipients){} : _recipients;
  auto ids = ulFlags == 0 ? decltype(_recipientIds){} : _recipientIds;
  // Replacing restarts the ids at 0, while the other modes go on from the last one. After ids 0, 1
  // and 2 with 2 removed, an added recipient gets 3, so an old id does not come to name someone
  // else.
  LONG next = ulFlags == 0 ? 0 : _nextRecipientId;
  for (ULONG i = 0; i < lpMods->cEntries; ++i) {
    const ADRENTRY& entry = lpMods->aEntries[i];
    if (entry.cValues != 0 && entry.rgPropVals == nullptr) return MAPI_E_INVALID_PARAMETER;
    std::vector<PropValue> row = PropValuesFromArray(entry.rgPropVals, entry.cValues);
    std::optional<LONG> id;
    for (const PropValue& v : row) {
      // Has to be read before the erase below takes it out of the row; if an entry carries
      // PR_ROWID twice, the last one counts.
      if (v.Id() == PROP_ID(PR_ROWID)) id = v.AsLong();
    }
    row.erase(std::remove_if(row.begin(), row.end(),
                             [](const PropValue& v) { return v.IsError() || v.Id() == PROP_ID(PR_ROWID); }),
              row.end());
    if (ulFlags == MODRECIP_MODIFY || ulFlags == MODRECIP_REMOVE) {
      if (!id) return _error.Set(MAPI_E_INVALID_PARAMETER, "ModifyRecipients: entry " + std::to_string(i) + " has no PR_ROWID");
      const auto at = std::find(ids.begin(), ids.end(), *id);
      // Looks in the working copy, so naming the same row twice in one MODRECIP_REMOVE fails at
      // the second entry and then removes nothing at all.
      if (at == ids.end()) {
        return _error.Set(MAPI_E_NOT_FOUND, "ModifyRecipients: no recipient of PR_ROWID " + std::to_string(*id));
      }
      const auto index = at - ids.begin();
      if (ulFlags == MODRECIP_REMOVE) {
        // Both vectors lose the same position, which keeps each id next to its recipient.
        recipients.erase(recipients.begin() + index);
        ids.erase(at);
      } else {
        // The new row takes the place of the old one entirely: properties the entry does not carry
        // are gone, while the id stays.
        recipients[static_cast<std::size_t>(index)] = std::move(row);
      }
      continue;
    }
    recipients.push_back(std::move(row));
    // Reached when replacing or adding, where an id given by the caller has been stripped and a
    // fresh one is assigned.
    ids.push_back(next++);
  }
  // Reached only when every entry succeeded; ids and counter are stored together with the rows
  // they belong to.
  _recipients = std::move(recipients);
  _recipientIds = std::move(ids);
  _nextRecipientId = next;
  return S_OK;
}

PstNewAttach::PstNewAttach(std::shared_ptr<StoreContext> context, ULONG attachNum)
    : PstPropObject(std::move(context), "IAttach") {
  // Kept for clients that read the attachment; InputsOf leaves it out of what is written.
  _props.push_back(PropValue::Long(PR_ATTACH_NUM, static_cast<LONG>(attachNum)));
  _props.push_back(PropValue::Long(PR_OBJECT_TYPE, MAPI_ATTACH));
}

HRESULT PstNewAttach::SaveChanges(ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IAttach::SaveChanges");
  // Only marks the attachment. Its values are read when the message is saved, so properties set
  // after this call are still written.
  _saved = true;
  return S_OK;
}

HRESULT PstNewAttach::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IAttach::SetProps");
  return SetInto(_props, cValues, lpPropArray, lppProblems);
}

HRESULT PstNewAttach::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IAttach::DeleteProps");
  return DeleteFrom(_props, lpPropTagArray, lppProblems);
}

HRESULT PstNewAttach::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, LPUNKNOWN* lppUnk) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IAttach::OpenProperty");
  if (lpiid != nullptr && *lpiid == IID_IStream) {
    const HRESULT hr = StreamOfValue(FindProp(_props, PROP_TAG(PT_UNSPECIFIED, PROP_ID(ulPropTag))), ulPropTag,
                                     ulFlags, CommitThrough(this, ulPropTag), lppUnk);
    return FAILED(hr) ? _error.Set(hr, "OpenProperty: the attachment has no such binary or text property") : hr;
  }
  // What remains after streams is the embedded message, and it needs both this tag and
  // IID_IMessage; a null interface is refused.
  if (ulPropTag != PR_ATTACH_DATA_OBJ || lpiid == nullptr || !(*lpiid == IID_IMessage)) {
    return _error.Set(MAPI_E_NO_SUPPORT, "OpenProperty: only PR_ATTACH_DATA_OBJ as IID_IMessage is available");
  }
  // Created at the first request and shared by later ones, so opening it again shows the earlier
  // content. Folder 0 marks it as embedded, which makes its own SaveChanges write nothing. The
  // copy detached below is the caller's reference, and _embedded keeps another.
  if (!_embedded) _embedded = MakeObject<PstNewMessage>(_context, 0);
  *lppUnk = static_cast<IMessage*>(ComPtr<PstNewMessage>(_embedded).Detach());
  return S_OK;
}

pst::Result<pst::AttachmentInput> PstNewAttach::Input() const {
  pst::AttachmentInput input;
  input.properties = InputsOf(_props);
  // An embedded message that was opened is included even if it was left empty. A failure inside it
  // is passed up and ends the save of the outermost message before anything is written.
  if (_embedded) {
    PST_ASSIGN_OR_RETURN(pst::MessageInput message, _embedded->Input());
    input.embedded = std::make_shared<pst::MessageInput>(std::move(message));
  }
  return input;
}

}  // namespace mapi::pst_provider
