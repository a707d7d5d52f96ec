// quarvel::test::StoreBuilder: makes PST files for tests through the MAPI layer (the PST message
// service), as a user's mail client would: folders with marking properties, messages with
// recipients, attachments and modification times, in 8-bit (ANSI) or Unicode files.
//
//   quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
//   quarvel::test::FolderSpec inbox;
//   inbox.name = "Inbox";
//   inbox.props = {mapi::PropValue::Long(PR_PSTPLUGIN, 1)};
//   inbox.messages.push_back({"Hello", "Hi", {{"Ann", "ann@example.com"}}, {}, std::nullopt, {}});
//   builder.Add(inbox);
//   std::string why;
//   ASSERT_EQ(builder.Build(dir / "a.pst", &why), S_OK) << why;
//
// Build uses a profile of its own (removed afterwards) and needs nothing set up: it calls
// MAPIInitialize/MAPIUninitialize around its work. Library target: quarvel_store_builder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "platform/mapi/prop_value.h"

namespace quarvel::test {

enum class PstFormat { kAnsi, kUnicode };  // "MSPST MS" / "MSUPST MS" files

struct RecipientSpec {
  std::string name;
  std::string address;          // SMTP address
  LONG type = 1;                // MAPI_TO
};

struct AttachmentSpec {
  std::string filename;
  mapi::Bytes data;             // PR_ATTACH_DATA_BIN (ATTACH_BY_VALUE)
};

struct MessageSpec {
  std::string subject;
  std::string body;
  std::vector<RecipientSpec> recipients;
  std::vector<AttachmentSpec> attachments;
  std::optional<FILETIME> modified;      // PR_LAST_MODIFICATION_TIME, when given
  std::vector<mapi::PropValue> props;    // any other properties
};

struct FolderSpec {
  std::string name;
  std::vector<mapi::PropValue> props;    // marking properties (PR_PSTPLUGIN, PR_HOLLIN, ...)
  std::vector<MessageSpec> messages;
  std::vector<FolderSpec> subfolders;
};

class StoreBuilder {
 public:
  explicit StoreBuilder(PstFormat format) : _format(format) {}

  // A folder (with its subtree) under the top of the personal folders.
  StoreBuilder& Add(FolderSpec folder) {
    _folders.push_back(std::move(folder));
    return *this;
  }

  // Creates the file at hostPath (which must not exist) through MAPI. S_OK, or the failing
  // call's code with *why (if given) naming the call.
  HRESULT Build(const std::filesystem::path& hostPath, std::string* why = nullptr) const;

 private:
  PstFormat _format;
  std::vector<FolderSpec> _folders;
};

}  // namespace quarvel::test
