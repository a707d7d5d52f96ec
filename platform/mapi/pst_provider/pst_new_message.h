// A new message of a writable PST store, and its new attachments: everything is kept in memory
// until IMessage::SaveChanges writes the message (with its recipients, saved attachments and
// embedded messages) into its folder as one commit of the file. An embedded message is saved
// into its attachment (SaveChanges of the embedded message, then of the attachment); it is
// written with the message that holds the attachment.
#pragma once

#include <memory>
#include <vector>

#include "platform/mapi/pst_provider/prop_object.h"
#include "platform/mapi/store_interfaces.h"
#include "pst/messaging/pst_writer.h"

namespace mapi::pst_provider {

class PstNewAttach;

class PstNewMessage final : public PstPropObject<IMessage> {
 public:
  // folderNid: the folder it is saved into; 0 for an embedded message.
  PstNewMessage(std::shared_ptr<StoreContext> context, std::uint32_t folderNid);
  ~PstNewMessage() override;

  // Writes the message (not embedded) into its folder; once saved, later saves change only its
  // properties.
  HRESULT SaveChanges(ULONG ulFlags) override;
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;

  // A binary or text property with IID_IStream: a stream of its value (MAPI_MODIFY: writable,
  // MAPI_CREATE: starting empty; Commit sets the property).
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;
  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  // 0 replaces all recipients; MODRECIP_ADD appends; MODRECIP_MODIFY / MODRECIP_REMOVE work on
  // the rows named by PR_ROWID.
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;

  // The writer's input for this message: its properties (computed ones left out), recipients
  // and saved attachments.
  pst::Result<pst::MessageInput> Input() const;

 private:
  const std::uint32_t _folderNid;
  std::uint32_t _savedNid = 0;
  std::vector<std::vector<PropValue>> _recipients;
  std::vector<LONG> _recipientIds;  // PR_ROWID of each recipient
  LONG _nextRecipientId = 0;
  std::vector<ComPtr<PstNewAttach>> _attachments;  // position = PR_ATTACH_NUM; null once deleted
};

// A new attachment, of a new message or of a stored one (PstMessage::CreateAttach).
class PstNewAttach final : public PstPropObject<IAttach> {
 public:
  PstNewAttach(std::shared_ptr<StoreContext> context, ULONG attachNum);

  // Marks the attachment saved: it is written with its message.
  HRESULT SaveChanges(ULONG ulFlags) override;
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
  // PR_ATTACH_DATA_OBJ as IID_IMessage (MAPI_CREATE): the embedded message, new and empty. A
  // binary or text property (PR_ATTACH_DATA_BIN, ...) as IID_IStream: a stream of its value, as
  // IMessage::OpenProperty gives it.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;

  bool Saved() const { return _saved; }
  pst::Result<pst::AttachmentInput> Input() const;

 private:
  bool _saved = false;
  ComPtr<PstNewMessage> _embedded;
};

// The bytes of the values a message or attachment input writes, embedded messages included.
std::size_t SizeOf(const pst::MessageInput& message);
std::size_t SizeOf(const pst::AttachmentInput& attachment);

// The writer's input of values (computed and identifying properties left out).
std::vector<pst::PropertyInput> InputsOf(const std::vector<PropValue>& values);
// What InputsOf leaves out: what the writer computes or what names the object in this store only.
bool IsComputedByWriter(ULONG id);

// The writer's input of a recipient row. A recipient's PR_ENTRYID, PR_RECORD_KEY, PR_SEARCH_KEY and
// PR_OBJECT_TYPE are its own values (an address-book or one-off entry id names the address, not
// an object of this store) and are kept; left out are the row's place in its table (PR_ROWID,
// PR_INSTANCE_KEY) and what would name this store or the message.
std::vector<pst::PropertyInput> RecipientInputsOf(const std::vector<PropValue>& values);
bool IsRecipientTableOwned(ULONG id);

}  // namespace mapi::pst_provider
