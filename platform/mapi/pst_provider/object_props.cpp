/*
 * Builds the property lists of PST folders, messages and attachments: the stored properties are
 * read first, then the computed ones are put in, such as entry ids, access level and object type.
 * PutStoreIdentity and PutAccess supply the part common to the three kinds. DeletablePropIds goes
 * the other way and checks the tags a caller wants deleted against such a list.
 */
#include "platform/mapi/pst_provider/object_props.h"

#include "platform/mapi/mapi_flags.h"

namespace mapi::pst_provider {
namespace {

void PutStoreIdentity(StoreContext& context, std::vector<PropValue>& props) {
  // The record key also serves as mapping signature. In MAPI, objects with equal signatures share
  // one mapping of named properties, which fits a name map kept per store.
  PutProp(props, PropValue::Binary(PR_STORE_ENTRYID, context.storeEntryId));
  PutProp(props, PropValue::Binary(PR_STORE_RECORD_KEY, context.recordKey.data(), context.recordKey.size()));
  PutProp(props, PropValue::Binary(PR_MAPPING_SIGNATURE, context.recordKey.data(), context.recordKey.size()));
}

void PutAccess(StoreContext& context, std::vector<PropValue>& props) {
  PutProp(props, PropValue::Long(PR_ACCESS_LEVEL, context.writable ? MAPI_MODIFY : 0));
}

}  // namespace

std::uint32_t ParentOf(StoreContext& context, std::uint32_t nid) {
  if (nid == pst::kNidRootFolder) return nid;
  auto entry = context.pst->File().database().FindNode(nid);
  // Any failed lookup gives 0, so a caller must take 0 as "no known parent" and not build an entry
  // id from it.
  return entry.ok() ? entry->parent_nid : 0;
}

// When leftInFile is given, sizes is not used. A count that cannot be read fails the whole call,
// so no list with missing counts is returned.
pst::Result<std::vector<PropValue>> FolderProps(StoreContext& context, pst::Folder& folder, ValueSizes sizes,
                                                std::vector<ULONG>* leftInFile) {
  std::vector<PropValue> props =
      leftInFile != nullptr ? ReadPropertiesLeavingBinaries(folder.properties(), context.codePage, leftInFile)
                            : ReadProperties(folder.properties(), context.codePage, sizes);
  // Counts only: the row ids of the folder's tables are not kept.
  PST_ASSIGN_OR_RETURN(const std::size_t subfolders, folder.SubfolderCount());
  PST_ASSIGN_OR_RETURN(const std::size_t messages, folder.MessageCount());
  PST_ASSIGN_OR_RETURN(const std::size_t associated, folder.AssociatedMessageCount());
  const pst::Nid nid = folder.nid();
  const Bytes entryId = context.EntryIdOf(nid);
  PutProp(props, PropValue::Binary(PR_ENTRYID, entryId));
  PutProp(props, PropValue::Binary(PR_RECORD_KEY, entryId));
  // The root folder is returned as its own parent, so its PR_PARENT_ENTRYID equals its PR_ENTRYID.
  const std::uint32_t parent = ParentOf(context, nid);
  if (parent != 0) PutProp(props, PropValue::Binary(PR_PARENT_ENTRYID, context.EntryIdOf(parent)));
  PutStoreIdentity(context, props);
  PutAccess(context, props);
  PutProp(props, PropValue::Long(PR_OBJECT_TYPE, MAPI_FOLDER));
  // The root test comes first, so the root folder is FOLDER_ROOT whatever is_search_folder() says.
  const LONG type = nid == pst::kNidRootFolder ? FOLDER_ROOT
                    : folder.is_search_folder() ? FOLDER_SEARCH
                                                : FOLDER_GENERIC;
  PutProp(props, PropValue::Long(PR_FOLDER_TYPE, type));
  PutProp(props, PropValue::Long(PR_CONTENT_COUNT, static_cast<LONG>(messages)));
  PutProp(props, PropValue::Long(PR_ASSOC_CONTENT_COUNT, static_cast<LONG>(associated)));
  PutProp(props, PropValue::Bool(PR_SUBFOLDERS, subfolders != 0));
  return props;
}

std::vector<PropValue> MessageProps(StoreContext& context, pst::Message& message, std::uint32_t parentNid,
                                    ValueSizes sizes) {
  std::vector<PropValue> props = ReadProperties(message.properties(), message.code_page(), sizes);
  if (parentNid != 0) {
    const Bytes entryId = context.EntryIdOf(message.nid());
    PutProp(props, PropValue::Binary(PR_ENTRYID, entryId));
    PutProp(props, PropValue::Binary(PR_RECORD_KEY, entryId));
    PutProp(props, PropValue::Binary(PR_PARENT_ENTRYID, context.EntryIdOf(parentNid)));
  }
  PutStoreIdentity(context, props);
  PutAccess(context, props);
  PutProp(props, PropValue::Long(PR_OBJECT_TYPE, MAPI_MESSAGE));
  // Looked up in props, so this must come after ReadProperties. Without flags, or with a value
  // that yields no long, the bits count as 0 and PR_HASATTACH becomes false.
  const PropValue* flags = FindProp(props, PR_MESSAGE_FLAGS);
  const LONG flagBits = flags != nullptr ? flags->AsLong().value_or(0) : 0;
  PutProp(props, PropValue::Bool(PR_HASATTACH, (flagBits & MSGFLAG_HASATTACH) != 0));
  return props;
}

// The code page and the attachment number come from the caller, whereas MessageProps asks the
// message itself for its code page.
std::vector<PropValue> AttachProps(StoreContext& context, pst::Attachment& attachment, std::uint32_t codePage,
                                   ULONG attachNum, ValueSizes sizes) {
  std::vector<PropValue> props = ReadProperties(attachment.properties(), codePage, sizes);
  PutStoreIdentity(context, props);
  PutAccess(context, props);
  PutProp(props, PropValue::Long(PR_ATTACH_NUM, static_cast<LONG>(attachNum)));
  PutProp(props, PropValue::Long(PR_OBJECT_TYPE, MAPI_ATTACH));
  return props;
}

std::vector<std::uint16_t> DeletablePropIds(const SPropTagArray& tags, const std::vector<PropValue>& props,
                                            bool (*isComputed)(ULONG id), std::vector<SPropProblem>* problems) {
  std::vector<std::uint16_t> ids;
  for (ULONG i = 0; i < tags.cValues; ++i) {
    const ULONG tag = tags.aulPropTag[i];
    // Computed tags are tested first, so one that is also in props is still reported as computed
    // and does not reach ids. The lookup that follows drops the type the caller gave: 0x0037001E
    // is searched for as 0x00370000. The index i lets the caller match a problem to its tag.
    if (isComputed(PROP_ID(tag))) {
      problems->push_back({i, tag, MAPI_E_COMPUTED});
    } else if (FindProp(props, PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag))) == nullptr) {
      problems->push_back({i, tag, MAPI_E_NOT_FOUND});
    } else {
      ids.push_back(static_cast<std::uint16_t>(PROP_ID(tag)));
    }
  }
  return ids;
}

}  // namespace mapi::pst_provider
