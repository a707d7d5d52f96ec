// NS_TAVMAPI::CTAVMAPI: the operations behind the exports of TAVMAPI.h, one member per export
// (named like the export with the suffix _Class, same arguments and result), the shared MAPI
// session, opening a folder from hex identifiers, and the trace file writers.
//
// The class has no data: every export may use a fresh object. The only state is lpSession, the
// process-wide session shared by the folder and store operations (null until the first logon
// and again after CloseMAPISession). Not thread-safe: callers serialise their calls.
#pragma once

#include "platform/mapi/mapi.h"

namespace NS_TAVMAPI {

// The shared session; owned (one reference) while not null.
extern IMAPISession* lpSession;

class CTAVMAPI {
 public:
  // Session (tavmapi_session.cpp).
  // Returns lpSession, logging on to the running (default) session first when it is null. Null
  // when MAPI cannot be started or no logon succeeds; the next call tries again.
  IMAPISession* GetMAPISession();
  // Logs off and releases lpSession (when not null) and undoes one MAPIInitialize.
  void CloseMAPISession(IMAPISession* session);
  // The folder named by hex StoreID and EntryID, opened with MAPI_BEST_ACCESS; null when an
  // identifier is null or empty, the session is null, or a conversion or OpenEntry fails. The
  // caller releases the folder.
  IMAPIFolder* GetMAPIFolderFromEntryID(IMAPISession* session, const char* StoreID,
                                        const char* EntryID);

  // Folder properties (tavmapi_folder_*.cpp).
  bool WriteIntPropertyToFolder_Class(unsigned int Property, int Value, char* StoreID,
                                      char* EntryID);
  bool WriteStringPropertyToFolder_Class(unsigned int Property, char* Value, char* StoreID,
                                         char* EntryID);
  bool WritePropertiesToFolder_Class(char* StoreID, char* EntryID, char* RootStoreID,
                                     char* RootEntryID, bool Hollin, bool ExcludeAttachments,
                                     bool AddInfo, bool IncludeSubfolders, char* PstFile,
                                     bool DoNotBackup);
  bool WriteMapiPropertyFromFolder_Class(unsigned int Property, char* Value, char* StoreID,
                                         char* EntryID);
  bool DeletePropertyInFolder_Class(unsigned int Property, char* StoreID, char* EntryID);
  int ReadPropertyFromFolderAsInt_Class(unsigned int Property, char* StoreID, char* EntryID);
  int ReadPropertyFromFolderAsString_Class(unsigned int Property, char* StoreID, char* EntryID,
                                           char* Result);
  int ReadPropertiesFromFolder_Class(char* StoreID, char* EntryID, char* Hollin,
                                     char* ExcludeAttachments, char* AddInfo, char* LastDate,
                                     char* FolderSize, char* IncludeSubfolders, char* PstFile,
                                     char* DoNotBackup);
  bool IsPropertyInFolder_Class(unsigned int Property, char* StoreID, char* EntryID);
  bool ReadMapiPropertyFromFolder_Class(unsigned int Property, char* StoreID, char* EntryID,
                                        char* entryFolderIDs);
  int GetLengthFolderEID_Class(unsigned int Property, char* StoreID, char* EntryID);

  // Profiles (tavmapi_profiles.cpp). Each starts and stops MAPI within the call.
  int GetDefaultMAPIProfile_Class(char* DefaultProfile);
  int GetMAPIProfilesSize_Class();
  int RetrieveMAPIProfiles_Class(char* ProfileList);

  // Stores of the shared session (tavmapi_stores.cpp, tavmapi_pst_path.cpp).
  bool GetMsgStoresTable_Class(char* entryPropertieIDs);
  int GetLengthEntryPropertiesID_Class();
  bool IsMSPST_Class(char* lpStoreEID);
  bool GetPSTpath_Class(char* StoreEntryID, char* PSTPath);
  int GetLengthPSTpath_Class(char* StoreEntryID);

  // Trace file (tavmapi_trace.cpp): one line each, appended to C:\TAVMAPI.txt only while that
  // file exists; a line that cannot be written is dropped.
  void WriteTrace(const char* Msg);
  void WriteTrace(const char* Msg, const char* Msg2);
  // chaine, Number in decimal, " (0x", Number in lower-case hex, ")".
  void WriteTrace(const char* chaine, int Number);
  // Msg, then "true" when val is 1, else "false".
  void WriteTrace(const char* Msg, bool val);
  // "Property Name: <name> -> " with the tag in the number form.
  void TraceProperty(unsigned int Property);
};

// A pointer or a result code in the number form of the trace (its low 32 bits).
int TraceNumber(const void* pointer);
inline int TraceNumber(HRESULT hr) { return static_cast<int>(hr); }

}  // namespace NS_TAVMAPI
