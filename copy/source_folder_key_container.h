// SourceFolderKeyContainer: the list of source messages already copied into one target folder,
// kept on that folder as PR_HOLLIN_BACKUPEDITEMS: the 32-byte records of its keys (see
// copy/source_folder_key.h) concatenated with no header, count or terminator. The list only
// grows: a run loads it, adds a key for every message version it copies, and writes it back.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "copy/key_record_set.h"
#include "copy/source_folder_key.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/mapi_types.h"

class IMAPIProp;

namespace QuarvelBackup {

class SourceFolderKeyContainer {
 public:
  explicit SourceFolderKeyContainer(TAVTraceNetNS::TraceRef trace);
  SourceFolderKeyContainer(const SourceFolderKeyContainer&) = delete;
  SourceFolderKeyContainer& operator=(const SourceFolderKeyContainer&) = delete;

  // Adds `key` under its key text; always S_OK. A null key is ignored; a key text already
  // present leaves the list unchanged (traced as an error).
  HRESULT AddKey(std::unique_ptr<SourceFolderKey> key);
  // Whether the key text of `key` is in the list.
  bool Exists(const SourceFolderKey& key) const;
  std::size_t Count() const { return _records.Size() + _others.size(); }
  // Every key text, each preceded by a line break.
  std::string ToString() const;

  // Adds the keys stored in `value` (the bytes of PR_HOLLIN_BACKUPEDITEMS), in stored order.
  // A byte count that is not a multiple of 32 loads nothing; a repeated record ends the
  // loading, the keys before it stay.
  void LoadFromValue(std::span<const BYTE> value);
  // The stored form of the list: one record per key, in the list's enumeration order (the keys
  // in the order they were added, those of identifiers of other sizes than 24 bytes last).
  std::vector<BYTE> StoredValue() const;

  // Loads the list kept on targetFolder. E_INVALIDARG without a folder; S_OK and nothing
  // loaded when the folder has no list; another failure of the read is returned.
  HRESULT LoadBackupedEIDsFromFolder(IMAPIProp* targetFolder);
  // Sets the list on targetFolder (one HrSetOneProp, no SaveChanges). An empty list writes
  // nothing and returns S_OK. E_INVALIDARG without a folder.
  HRESULT WriteBackupedEIDsToFolder(IMAPIProp* targetFolder);

 private:
  // A key's identity as kept in the list: the identifier's bytes followed by the 8 time bytes.
  // Two keys have equal identities exactly when their key texts are equal; 32 bytes for the
  // usual 24-byte identifier, kept as a record of _records (others, in _others, are rare).
  static std::string IdentityOf(const SourceFolderKey& key);
  static std::string IdentityOf(std::span<const BYTE, SourceFolderKey::kRecordSize> record);
  // The key text of an identity (see source_folder_key.h).
  static std::string TextOf(const std::string& identity);
  // False when the identity is present already.
  bool Insert(const std::string& identity);
  bool Contains(const std::string& identity) const;
  // Writes the stored form into value (StoredValue().size() bytes).
  void EncodeInto(std::span<BYTE> value) const;

  TAVTraceNetNS::TraceRef TAVTrace;
  KeyRecordSet _records;                     // identities of 32 bytes
  std::unordered_set<std::string> _others;  // identities of other sizes
};

}  // namespace QuarvelBackup
