// IAttach of a PST message: the attachment's properties (binary data in PR_ATTACH_DATA_BIN,
// read from the file only when GetProps asks for it) and, for an embedded message, that
// message through OpenProperty(PR_ATTACH_DATA_OBJ, IID_IMessage).
#pragma once

#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/ref_counted.h"
#include "pst/messaging/attachment.h"

namespace mapi::pst_provider {

class PstAttach final : public RefCounted<IAttach> {
 public:
  // Reads the attachment's properties. REQUIRES: the caller holds the file's mutex.
  PstAttach(std::shared_ptr<StoreContext> context, pst::Attachment attachment, std::uint32_t codePage,
            ULONG attachNum);

  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
  HRESULT SaveChanges(ULONG ulFlags) override;
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
  // PR_ATTACH_DATA_OBJ with IID_IMessage: the embedded message (read-only).
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override;
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override;

 private:
  std::shared_ptr<StoreContext> _context;
  pst::Attachment _attachment;  // used under the file's mutex
  const std::uint32_t _codePage;
  // Loads PR_ATTACH_DATA_BIN into _props when tags (null: all) ask for it.
  HRESULT LoadDataFor(const SPropTagArray* tags);

  std::vector<PropValue> _props;
  bool _dataPending = false;  // PR_ATTACH_DATA_BIN exists but is not read yet
  LastError _error;
};

}  // namespace mapi::pst_provider
