// IMessage of a PST store: a message of a folder, or one embedded in an attachment. Its
// properties are read when it is opened; its recipient and attachment tables and its
// attachments when asked for.
#pragma once

#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/pst_provider/prop_object.h"
#include "platform/mapi/store_interfaces.h"
#include "pst/messaging/message.h"

namespace mapi::pst_provider {

class PstMessage final : public PstPropObject<IMessage> {
 public:
  // Reads the message's properties. parentNid is the folder holding it, 0 for an embedded
  // message (which then has no entry identifier). REQUIRES: the caller holds the file's mutex.
  PstMessage(std::shared_ptr<StoreContext> context, pst::Message message, std::uint32_t parentNid);

  // PR_MESSAGE_RECIPIENTS / PR_MESSAGE_ATTACHMENTS with IID_IMAPITable: the tables.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;

  // Rows: PR_ATTACH_NUM (the attachment's position, as OpenAttach takes it), PR_INSTANCE_KEY
  // and the attachment's properties other than its data.
  // Changes of a message of a writable store persist at once (one commit of the file each):
  // SetProps, DeleteProps, ModifyRecipients (MODRECIP_ADD) and DeleteAttach. Embedded messages
  // and attachments of stored messages stay read-only.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;

  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       ULONG ulFlags) override;
  // Rows: PR_ROWID, PR_INSTANCE_KEY and the recipient's properties.
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;

 private:
  HRESULT LoadAttachmentIds();  // REQUIRES: the file's mutex is held
  // Refuses changes of read-only stores and of embedded messages.
  HRESULT CheckChange(const char* method);
  // Commits a change made through the writer and reads the message again, or rolls back.
  // REQUIRES: the file's mutex is held.
  HRESULT Finish(const pst::Status& change, const char* method);

  pst::Message _message;  // used under the file's mutex
  const std::uint32_t _codePage;
  const std::uint32_t _parentNid;
  bool _attachmentsLoaded = false;
  std::vector<pst::Nid> _attachmentIds;  // position = PR_ATTACH_NUM
};

}  // namespace mapi::pst_provider
