// The PST message service: the store provider of "MSPST MS" (creates 8-bit files) and
// "MSUPST MS" (creates Unicode files). Both open files of both formats. Configure checks the
// file named by PR_PST_PATH_A and writes the profile sections; OpenStore opens the store of an
// entry identifier Configure wrote. One PstFileRegistry, shared by both services, keeps one
// open file per file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/mapi/pst_provider/pst_file_registry.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/store_provider.h"

namespace mapi::pst_provider {

inline constexpr const char* kAnsiServiceName = "MSPST MS";
inline constexpr const char* kUnicodeServiceName = "MSUPST MS";

class PstStoreProvider final : public StoreProvider {
 public:
  // unicodeFiles: the format of files this service creates.
  PstStoreProvider(std::shared_ptr<PstFileRegistry> registry, bool unicodeFiles)
      : _registry(std::move(registry)), _unicodeFiles(unicodeFiles) {}

  MAPIUID MdbProvider() const override;

  // Opens the file, or creates an empty store of this service's format when none is there.
  // Fails with MAPI_E_INVALID_PARAMETER (no PR_PST_PATH_A), MAPI_E_NOT_FOUND (the path maps
  // nowhere, or its folder does not exist),
  // MAPI_E_CORRUPT_STORE (not a PST, or damaged), MAPI_E_NO_ACCESS (password protected),
  // MAPI_E_BUSY (locked by another process), MAPI_E_DISK_ERROR. LastFailure() then says why.
  HRESULT Configure(const ServiceSections& sections, ULONG ulFlags, const std::vector<PropValue>& props) override;
  HRESULT OpenStore(const ServiceSections* sections, const Bytes& entryId, ULONG ulFlags,
                    ComPtr<IMsgStore>* store) override;

  // The reason of the last failed Configure or OpenStore of this provider ("" when none).
  std::string LastFailure();
  const std::shared_ptr<PstFileRegistry>& Registry() const { return _registry; }

 private:
  // The shared open file of a Windows path (for writing when write), checked for a password;
  // create: make an empty store of this service's format when no file is there.
  HRESULT OpenFile(const std::string& windowsPath, bool create, bool write, std::shared_ptr<OpenPst>* file);
  HRESULT Fail(HRESULT hr, std::string text);

  const std::shared_ptr<PstFileRegistry> _registry;
  const bool _unicodeFiles;
  std::mutex _mutex;
  std::string _lastFailure;
};

}  // namespace mapi::pst_provider
