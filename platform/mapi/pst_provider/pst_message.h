// IMessage of a PST store: a message of a folder, or one embedded in an attachment. Its
// properties are read when it is opened (values kept in subnodes, such as bodies, when asked
// for); its recipient and attachment tables and its attachments when asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/large_values.h"
#include "platform/mapi/pst_provider/pst_new_message.h"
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

  // PR_MESSAGE_RECIPIENTS / PR_MESSAGE_ATTACHMENTS with IID_IMAPITable: the tables. A binary
  // or text property (PR_BODY, PR_BODY_W, PR_HTML, PR_RTF_COMPRESSED, ...) with IID_IStream: a
  // stream of its value, read from the file piece by piece in read-only stores; MAPI_MODIFY
  // (MAPI_CREATE: starting empty) makes it writable, Commit setting the property as SetProps.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;

  // Rows: PR_ATTACH_NUM (the attachment's position, as OpenAttach takes it), PR_INSTANCE_KEY
  // and the attachment's properties other than its data.
  // Changes of a message of a writable store are written when made and committed with the
  // file's group of changes (see OpenPst::Apply), at the latest by SaveChanges:
  // SetProps, DeleteProps, ModifyRecipients and DeleteAttach. CreateAttach hands out a new
  // attachment that becomes part of the message at SaveChanges of the attachment, then of the
  // message. Embedded messages and attachments already stored stay read-only.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;

  // Writes the attachments created and saved since the last save, and commits the file's
  // changes (the other changes of a stored message are written when made, and committed in
  // groups).
  HRESULT SaveChanges(ULONG ulFlags) override;

  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       ULONG ulFlags) override;
  // Rows: PR_ROWID, PR_INSTANCE_KEY and the recipient's properties.
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  // 0 replaces every recipient; MODRECIP_ADD appends (PR_ROWID values given are ignored);
  // MODRECIP_MODIFY replaces and MODRECIP_REMOVE removes the rows named by PR_ROWID
  // (MAPI_E_NOT_FOUND, and no change at all, when one of them does not exist).
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;

 protected:
  HRESULT PrepareProps(const SPropTagArray* tags) override;
  std::vector<PropValue> ListedProps() const override;

 private:
  HRESULT LoadAttachmentIds();  // REQUIRES: the file's mutex is held
  void ReadProps();             // REQUIRES: the file's mutex is held
  // Refuses changes of read-only stores and of embedded messages.
  HRESULT CheckChange(const char* method);
  // Runs a change through the writer as one unit of the file's group of changes (see
  // OpenPst::Apply) and reads the message again. REQUIRES: the file's mutex is held.
  HRESULT Finish(const std::function<pst::Status()>& change, const char* method, const OpenPst::ChangeInfo& info);

  pst::Message _message;  // used under the file's mutex
  const std::uint32_t _codePage;
  const std::uint32_t _parentNid;
  bool _attachmentsLoaded = false;
  std::vector<pst::Nid> _attachmentIds;  // position = PR_ATTACH_NUM; 0: deleted or not yet saved
  // Attachments created on this message and not yet written (by PR_ATTACH_NUM).
  std::map<ULONG, ComPtr<PstNewAttach>> _created;
  LargeValues _large;
};

}  // namespace mapi::pst_provider
