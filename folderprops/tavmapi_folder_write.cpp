// The writing folder exports: single int, string and binary properties, deleting one property,
// and marking or unmarking a folder as a whole.
#include <cstring>
#include <string>
#include <vector>

#include "folderprops/tavmapi_folder_frame.h"

namespace NS_TAVMAPI {

// The last step of both SetAndSave and DeleteAndSave, and its answer becomes theirs: a write whose
// SetProps succeeded still returns false when the save fails.
bool Save(CTAVMAPI& t, IMAPIFolder* folder, const char* notSaved) {
  const HRESULT hr = folder->SaveChanges(0);
  if (FAILED(hr)) {
    t.WriteTrace(notSaved, TraceNumber(hr));
    return false;
  }
  t.WriteTrace("Property saved");
  return true;
}

// Saves only after SetProps has succeeded. The count must match the array, and whatever the values
// point to, such as text or bytes, must stay alive until this returns. No problem array is
// requested, so the overall HRESULT alone decides the result.
bool SetAndSave(CTAVMAPI& t, IMAPIFolder* folder, ULONG count, SPropValue* values,
                const char* notAdded, const char* notSaved) {
  const HRESULT hr = folder->SetProps(count, values, nullptr);
  if (FAILED(hr)) {
    t.WriteTrace(notAdded, TraceNumber(hr));
    return false;
  }
  t.WriteTrace("Property added");
  t.WriteTrace("Save changes");
  return Save(t, folder, notSaved);
}

namespace {

// The tag carries the type, so the same number is stored differently by tag. For a PT_BOOLEAN tag
// only the low 16 bits survive: 1 stays 1, while 0x10000 becomes 0. Other tags take the full 32
// bits.
SPropValue LongValue(ULONG tag, LONG value) {
  SPropValue prop{};
  prop.ulPropTag = tag;
  if (PROP_TYPE(tag) == PT_BOOLEAN) {
    prop.Value.l = 0;  // the whole 32-bit slot, then the 16-bit boolean
    prop.Value.b = static_cast<unsigned short>(value & 0xFFFF);
  } else {
    prop.Value.l = value;
  }
  return prop;
}

// Traces the property, value and identifiers of the single-property writers.
void TraceWriteParams(CTAVMAPI& t, unsigned int Property, const char* value, const char* StoreID,
                      const char* EntryID) {
  t.TraceProperty(Property);
  // Never null here: WriteStringPropertyToFolder_Class requires a non-empty value in its check,
  // and WriteMapiPropertyFromFolder_Class requires at least a non-null one.
  t.WriteTrace("Value: ", value);
  t.WriteTrace("StoreID: ", StoreID);
  t.WriteTrace("EntryID: ", EntryID);
}

// The counterpart of SetAndSave for removals. A tag array without memory is turned into
// MAPI_E_NOT_ENOUGH_MEMORY, so it takes the same failure path as a refused DeleteProps, which is
// then not called. A null removed text leaves out the success line.
bool DeleteAndSave(CTAVMAPI& t, IMAPIFolder* folder, const mapi::TagArray& tags,
                   const char* notRemoved, const char* removed, const char* notSaved) {
  const HRESULT hr = tags.Get() == nullptr ? MAPI_E_NOT_ENOUGH_MEMORY
                                           : folder->DeleteProps(tags.Get(), nullptr);
  if (FAILED(hr)) {
    t.WriteTrace(notRemoved, TraceNumber(hr));
    return false;
  }
  if (removed != nullptr) t.WriteTrace(removed);
  t.WriteTrace("Save changes");
  return Save(t, folder, notSaved);
}

}  // namespace

// The caller chooses the stored type through the low word of Property, and LongValue fills the
// matching member. True means that the value was both set and saved.
bool CTAVMAPI::WriteIntPropertyToFolder_Class(unsigned int Property, int Value, char* StoreID,
                                              char* EntryID) {
  const FolderFrame frame{"Entering WriteIntPropertyToFolder_Class",
                          "Exiting WriteIntPropertyToFolder_Class", true};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] {
        TraceProperty(Property);
        WriteTrace("Value: ", Value);
        WriteTrace("StoreID: ", StoreID);
        WriteTrace("EntryID: ", EntryID);
      },
      [&](IMAPIFolder* folder) {
        WriteTrace("Construct the property with value");
        SPropValue prop = LongValue(Property, Value);
        return SetAndSave(*this, folder, 1, &prop);
      });
}

// An empty Value fails the check, so this call cannot blank or remove a property;
// DeletePropertyInFolder_Class removes one. The value goes into lpszA whatever the tag says, so
// Property has to be a PT_STRING8 tag.
bool CTAVMAPI::WriteStringPropertyToFolder_Class(unsigned int Property, char* Value, char* StoreID,
                                                 char* EntryID) {
  const FolderFrame frame{"Entering WriteStringPropertyToFolder_Class",
                          "Exiting WriteStringPropertyToFolder_Class", true};
  return RunFolderFrame(
      *this, frame, Given(Value) && Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] { TraceWriteParams(*this, Property, Value, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        WriteTrace("Construct the property with value");
        // The property points into this copy, so the copy must not be changed or go out of scope
        // before SetAndSave returns.
        std::string copy(Value);
        SPropValue prop{};
        prop.ulPropTag = Property;
        prop.Value.lpszA = copy.data();
        return SetAndSave(*this, folder, 1, &prop);
      });
}

// Value is hex text for a binary property, and its three cases differ: null fails the check, an
// empty text deletes the property, and anything else is converted and stored. The trace lines call
// this operation WritePropertyToFolder_Class, so look for that name in a trace.
bool CTAVMAPI::WriteMapiPropertyFromFolder_Class(unsigned int Property, char* Value, char* StoreID,
                                                 char* EntryID) {
  const FolderFrame frame{"Entering WritePropertyToFolder_Class",
                          "Exiting WritePropertyToFolder_Class", true};
  return RunFolderFrame(
      *this, frame, Value != nullptr && Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] { TraceWriteParams(*this, Property, Value, StoreID, EntryID); },
      [&](IMAPIFolder* folder) {
        // Tested first because an empty text would otherwise give a byte count of 0. The removal
        // passes no success text, so the trace goes straight on to "Save changes".
        if (*Value == '\0') {
          const mapi::TagArray tags{Property};
          return DeleteAndSave(*this, folder, tags, "Property not removed, DeleteProps return hr:",
                               nullptr, "Property not saved, SaveChanges return ht:");
        }
        WriteTrace("Construct the property with value");
        // Two digits make one byte: "0A1B2C" has 6 characters and gives 3 bytes. The division
        // rounds down, so 7 characters also give 3.
        const ULONG cb = static_cast<ULONG>(std::strlen(Value) / 2);
        mapi::Buffer<BYTE> bytes;
        if (FAILED(MAPIAllocateBuffer(cb, bytes.OutVoid()))) {
          // The trace shows the out-of-memory code whatever code the allocation returned, under
          // the same label as a failed SetProps.
          WriteTrace("Property not added, SetProps return ht:", TraceNumber(MAPI_E_NOT_ENOUGH_MEMORY));
          return false;
        }
        // Text that is not clean hex is stored as far as it converts; the rest of the bytes are
        // zero rather than left undefined.
        std::memset(bytes.Get(), 0, cb);
        FBinFromHex(Value, bytes.Get());
        SPropValue prop{};
        prop.ulPropTag = Property;
        prop.Value.bin.cb = cb;
        // The property borrows this buffer, so bytes has to outlive the SetAndSave call below.
        prop.Value.bin.lpb = bytes.Get();
        return SetAndSave(*this, folder, 1, &prop, "Property not added, SetProps return ht:",
                          "Property not saved, SaveChanges return ht:");
      });
}

// True means that DeleteProps and the save after it both succeeded. There is no value to show, so
// the parameter lines are written here instead of through TraceWriteParams.
bool CTAVMAPI::DeletePropertyInFolder_Class(unsigned int Property, char* StoreID, char* EntryID) {
  const FolderFrame frame{"Entering DeletePropertyInFolder_Class",
                          "Exiting DeletePropertyInFolder_Class", true};
  return RunFolderFrame(
      *this, frame, Given(StoreID) && Given(EntryID), StoreID, EntryID, false,
      [&] {
        TraceProperty(Property);
        WriteTrace("StoreID: ", StoreID);
        WriteTrace("EntryID: ", EntryID);
      },
      [&](IMAPIFolder* folder) {
        WriteTrace("Deleting the property");
        const mapi::TagArray tags{Property};
        return DeleteAndSave(*this, folder, tags, "Property not deleted, DeleteProps return hr:",
                             "Property deleted", "Property not saved, SaveChanges return hr:");
      });
}

// Does by hand what RunFolderFrame does, because it may open two folders in one session. Hollin
// chooses the action and DoNotBackup only refines it: both true writes the short form, Hollin
// alone writes all six properties, and Hollin false removes them even when DoNotBackup is true.
bool CTAVMAPI::WritePropertiesToFolder_Class(char* StoreID, char* EntryID, char* RootStoreID,
                                             char* RootEntryID, bool Hollin,
                                             bool ExcludeAttachments, bool AddInfo,
                                             bool IncludeSubfolders, char* PstFile,
                                             bool DoNotBackup) {
  WriteTrace(kSeparator);
  WriteTrace("Entering WritePropertiesToFolder_Class");
  // Changed only by the work on the folder itself, so a failed check, a missing session or an
  // unopened folder all end in false.
  bool result = false;
  if (!Given(StoreID) || !Given(EntryID)) {
    WriteTrace("Parameter are not fine initialized");
  } else {
    WriteTrace("Parameters:");
    WriteTrace("StoreID           : ", StoreID);
    WriteTrace("EntryID           : ", EntryID);
    WriteTrace("RootStoreID       : ", RootStoreID);
    WriteTrace("RootEntryID       : ", RootEntryID);
    WriteTrace("Hollin    : ", Hollin);
    WriteTrace("ExcludeAttachments: ", ExcludeAttachments);
    WriteTrace("AddInfo           : ", AddInfo);
    WriteTrace("IncludeSubfolders : ", IncludeSubfolders);
    WriteTrace("PstFile           : ", PstFile);
    WriteTrace("doNotBackup       : ", DoNotBackup);
    WriteTrace("Openning MAPISession");
    IMAPISession* session = GetMAPISession();
    if (session == nullptr) {
      WriteTrace("lpSession is NULL");
    } else {
      // The root identifiers are optional; when either is null or empty, the root step is skipped
      // and the call goes on.
      if (Given(RootStoreID) && Given(RootEntryID)) {
        // The store's top folder says that the store has been configured.
        WriteTrace("Openning root folder with RootStoreID and RootEntryID");
        mapi::ComPtr<IMAPIFolder> root(GetMAPIFolderFromEntryID(session, RootStoreID, RootEntryID));
        if (!root) {
          WriteTrace("ERROR - Can not open the folder");
        } else {
          WriteTrace("Set PR_PSTPLUGIN property to root folder");
          SPropValue plugin = LongValue(PR_PSTPLUGIN, 1);
          // The answer is not used: a root folder that cannot be opened or marked shows up in the
          // trace but neither stops the call nor changes its result.
          SetAndSave(*this, root.Get(), 1, &plugin);
        }
      }
      WriteTrace("Openning folder with StoreID and EntryID");
      mapi::ComPtr<IMAPIFolder> folder(GetMAPIFolderFromEntryID(session, StoreID, EntryID));
      if (!folder) {
        WriteTrace("ERROR - Can not open the folder");
      } else if (Hollin && DoNotBackup) {
        // ExcludeAttachments, AddInfo, IncludeSubfolders and PstFile play no part in this case.
        // Their properties are not written, so values from an earlier call stay on the folder.
        SPropValue props[] = {LongValue(PR_HOLLIN_NOBACKUP, TRUE), LongValue(PR_HOLLIN, 1)};
        result = SetAndSave(*this, folder.Get(), 2, props);
      } else if (Hollin) {
        WriteTrace("Set PR_HOLLIN property. Other too");
        // A null PstFile becomes an empty text, so the property is still written and lpszA never
        // gets a null pointer. The string must live until SetAndSave below has returned.
        std::string pstFile = PstFile == nullptr ? std::string() : std::string(PstFile);
        // All six go out in one SetProps and one save. PR_HOLLIN_NOBACKUP is written as FALSE to
        // replace a TRUE left by an earlier call with DoNotBackup.
        SPropValue props[6] = {LongValue(PR_HOLLIN, 1),
                               LongValue(PR_HOLLIN_EXCLUDEATT, ExcludeAttachments ? 1 : 0),
                               LongValue(PR_HOLLIN_ADDINFO, AddInfo ? 1 : 0),
                               LongValue(PR_HOLLIN_INCLUDESUB, IncludeSubfolders ? TRUE : FALSE),
                               {},
                               LongValue(PR_HOLLIN_NOBACKUP, FALSE)};
        // Index 4 is the empty slot in the list above, left open because LongValue cannot build a
        // text property. If the list is reordered, this index must follow.
        props[4].ulPropTag = PR_HOLLIN_PSTFILE;
        props[4].Value.lpszA = pstFile.data();
        result = SetAndSave(*this, folder.Get(), 6, props);
      } else {
        WriteTrace("Do not set PR_HOLLIN property. Remove properties");
        // The same six tags that the full write sets; a property added there needs its tag here
        // too, or unmarking would leave it behind. PR_HOLLIN_LASTDATE and PR_HOLLIN_FOLDERSIZE,
        // which ReadPropertiesFromFolder_Class also reads, are not removed, nor is PR_PSTPLUGIN on
        // the root folder.
        const mapi::TagArray tags{PR_HOLLIN,           PR_HOLLIN_EXCLUDEATT, PR_HOLLIN_ADDINFO,
                                  PR_HOLLIN_INCLUDESUB, PR_HOLLIN_PSTFILE,    PR_HOLLIN_NOBACKUP};
        result = DeleteAndSave(*this, folder.Get(), tags,
                               "Property not removed, DeleteProps return hr:", "Properties removed",
                               "Property not saved, SaveChanges return hr:");
      }
    }
  }
  WriteTrace("Exiting WritePropertiesToFolder_Class");
  WriteTrace(kSeparator);
  return result;
}

}  // namespace NS_TAVMAPI
