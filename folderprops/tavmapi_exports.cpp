// The exported C functions of TAVMAPI: each forwards to the CTAVMAPI member of the same name
// with the suffix _Class, with its arguments and result unchanged.
#include "folderprops/TAVMAPI.h"

#include "folderprops/tavmapi_class.h"

using NS_TAVMAPI::CTAVMAPI;

extern "C" {

// Repeating the call is harmless: GetMAPISession hands back the session already kept, which is
// stored again. After a failed logon null is stored.
void OpenMAPISession(void) { NS_TAVMAPI::lpSession = CTAVMAPI().GetMAPISession(); }

void CloseMAPISession(void) {
  // The member receives a copy of the pointer, so the shared one has to be cleared here
  // afterwards; otherwise the next export would use a released session.
  CTAVMAPI().CloseMAPISession(NS_TAVMAPI::lpSession);
  NS_TAVMAPI::lpSession = nullptr;
}

// The temporary CTAVMAPI lives only for this statement; what must last between calls is in
// lpSession.
bool WriteIntPropertyToFolder(unsigned int Property, int Value, char* StoreID, char* EntryID) {
  return CTAVMAPI().WriteIntPropertyToFolder_Class(Property, Value, StoreID, EntryID);
}

bool WriteStringPropertyToFolder(unsigned int Property, char* Value, char* StoreID, char* EntryID) {
  return CTAVMAPI().WriteStringPropertyToFolder_Class(Property, Value, StoreID, EntryID);
}

// The neighbouring bool arguments would compile in any order, so a swap here shows up only as
// wrong marks on the folder.
bool WritePropertiesToFolder(char* StoreID, char* EntryID, char* RootStoreID, char* RootEntryID,
                             bool Hollin, bool ExcludeAttachments, bool AddInfo,
                             bool IncludeSubfolders, char* PstFile, bool DoNotBackup) {
  return CTAVMAPI().WritePropertiesToFolder_Class(StoreID, EntryID, RootStoreID, RootEntryID,
                                                  Hollin, ExcludeAttachments, AddInfo,
                                                  IncludeSubfolders, PstFile, DoNotBackup);
}

// Writes to the folder, despite "From" in the name.
bool WriteMapiPropertyFromFolder(unsigned int Property, char* Value, char* StoreID, char* EntryID) {
  return CTAVMAPI().WriteMapiPropertyFromFolder_Class(Property, Value, StoreID, EntryID);
}

bool DeletePropertyInFolder(unsigned int Property, char* StoreID, char* EntryID) {
  return CTAVMAPI().DeletePropertyInFolder_Class(Property, StoreID, EntryID);
}

// A result of 0 can be a stored 0 as well as a failure.
int ReadPropertyFromFolderAsInt(unsigned int Property, char* StoreID, char* EntryID) {
  return CTAVMAPI().ReadPropertyFromFolderAsInt_Class(Property, StoreID, EntryID);
}

// Meant to be called twice: first with a null Result for the length, then with a buffer one byte
// longer. The text "abc" gives 3 and needs 4 bytes.
int ReadPropertyFromFolderAsString(unsigned int Property, char* StoreID, char* EntryID,
                                   char* Result) {
  return CTAVMAPI().ReadPropertyFromFolderAsString_Class(Property, StoreID, EntryID, Result);
}

// The eight output buffers share one type, so their order must be kept by hand. It differs from
// WritePropertiesToFolder: LastDate and FolderSize sit between AddInfo and IncludeSubfolders.
int ReadPropertiesFromFolder(char* StoreID, char* EntryID, char* Hollin, char* ExcludeAttachments,
                             char* AddInfo, char* LastDate, char* FolderSize,
                             char* IncludeSubfolders, char* PstFile, char* DoNotBackup) {
  return CTAVMAPI().ReadPropertiesFromFolder_Class(StoreID, EntryID, Hollin, ExcludeAttachments,
                                                   AddInfo, LastDate, FolderSize,
                                                   IncludeSubfolders, PstFile, DoNotBackup);
}

// False does not prove the property absent, since a stored 0 or 2 gives false too.
bool IsPropertyInFolder(unsigned int Property, char* StoreID, char* EntryID) {
  return CTAVMAPI().IsPropertyInFolder_Class(Property, StoreID, EntryID);
}

bool ReadMapiPropertyFromFolder(unsigned int Property, char* StoreID, char* EntryID,
                                char* entryFolderIDs) {
  return CTAVMAPI().ReadMapiPropertyFromFolder_Class(Property, StoreID, EntryID, entryFolderIDs);
}

// Counts hex digits, not bytes: a 24-byte value gives 48, so the buffer for
// ReadMapiPropertyFromFolder needs 49.
int GetLengthFolderEID(unsigned int Property, char* StoreID, char* EntryID) {
  return CTAVMAPI().GetLengthFolderEID_Class(Property, StoreID, EntryID);
}

int GetDefaultMAPIProfile(char* DefaultProfile) {
  return CTAVMAPI().GetDefaultMAPIProfile_Class(DefaultProfile);
}

// Call it before RetrieveMAPIProfiles to size the list. The names "A" and "Work" take 2 + 5 = 7
// bytes.
int GetMAPIProfilesSize(void) { return CTAVMAPI().GetMAPIProfilesSize_Class(); }

int RetrieveMAPIProfiles(char* ProfileList) {
  return CTAVMAPI().RetrieveMAPIProfiles_Class(ProfileList);
}

// Because the text is appended, a buffer used before must be reset to an empty string, or the new
// entries land behind the old ones.
bool GetMsgStoresTable(char* entryPropertieIDs) {
  return CTAVMAPI().GetMsgStoresTable_Class(entryPropertieIDs);
}

int GetLengthEntryPropertiesID(void) { return CTAVMAPI().GetLengthEntryPropertiesID_Class(); }

bool IsMSPST(char* lpStoreEID) { return CTAVMAPI().IsMSPST_Class(lpStoreEID); }

bool GetPSTpath(char* StoreEntryID, char* PSTPath) {
  return CTAVMAPI().GetPSTpath_Class(StoreEntryID, PSTPath);
}

// Leaves out the terminator, so add one byte when allocating the buffer for GetPSTpath.
int GetLengthPSTpath(char* StoreEntryID) { return CTAVMAPI().GetLengthPSTpath_Class(StoreEntryID); }

}  // extern "C"
