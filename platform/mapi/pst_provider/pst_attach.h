// IAttach of a PST message: the attachment's properties (binary data in PR_ATTACH_DATA_BIN and
// other values kept in subnodes, read from the file only when GetProps asks for them, or piece
// by piece through OpenProperty(IID_IStream)) and, for an embedded message, that message
// through OpenProperty(PR_ATTACH_DATA_OBJ, IID_IMessage). Attachments of stored messages are
// read-only.
#pragma once

#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/large_values.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/pst_provider/prop_object.h"
#include "pst/messaging/attachment.h"

namespace mapi::pst_provider {

class PstAttach final : public PstPropObject<IAttach> {
 public:
  // Reads the attachment's properties. REQUIRES: the caller holds the file's mutex.
  PstAttach(std::shared_ptr<StoreContext> context, pst::Attachment attachment, std::uint32_t codePage,
            ULONG attachNum);

  // PR_ATTACH_DATA_OBJ with IID_IMessage: the embedded message (read-only). A binary or text
  // property with IID_IStream: a read-only stream of its value.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;

 protected:
  // Loads the values left in the file into _props when tags (null: all) ask for them.
  HRESULT PrepareProps(const SPropTagArray* tags) override;
  std::vector<PropValue> ListedProps() const override;

 private:
  pst::Attachment _attachment;  // used under the file's mutex
  const std::uint32_t _codePage;
  LargeValues _large;
};

}  // namespace mapi::pst_provider
