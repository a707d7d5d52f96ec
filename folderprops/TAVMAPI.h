/* TAVMAPI: folder property access for mail-client add-ins and settings tools.
 *
 * Flat C interface (cdecl, undecorated names). Every text argument and result is an 8-bit,
 * NUL-terminated string; store and entry identifiers travel as hexadecimal text, two digits per
 * byte (upper-case on output). Output buffers belong to the caller, who sizes them with the
 * length companions (GetLengthEntryPropertiesID, GetLengthPSTpath, GetLengthFolderEID,
 * GetMAPIProfilesSize, ReadPropertyFromFolderAsString with a null Result). Failures give false
 * or 0; the reason goes to the trace file C:\TAVMAPI.txt while that file exists.
 *
 * The folder and store exports share one MAPI session, opened at the first call and kept until
 * CloseMAPISession. Calls are not thread-safe: callers serialise them.
 */
#ifndef QUARVEL_FOLDERPROPS_TAVMAPI_H
#define QUARVEL_FOLDERPROPS_TAVMAPI_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define TAVMAPI_EXPORT __attribute__((visibility("default")))
#else
#define TAVMAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Session: opens the shared session now / logs off, releases it and stops MAPI. */
TAVMAPI_EXPORT void OpenMAPISession(void);
TAVMAPI_EXPORT void CloseMAPISession(void);

/* Folder properties. StoreID and EntryID name the folder (hex text). */
TAVMAPI_EXPORT bool WriteIntPropertyToFolder(unsigned int Property, int Value, char* StoreID,
                                             char* EntryID);
TAVMAPI_EXPORT bool WriteStringPropertyToFolder(unsigned int Property, char* Value, char* StoreID,
                                                char* EntryID);
/* Marks (Hollin true) or unmarks a folder; with RootStoreID/RootEntryID also sets PR_PSTPLUGIN
 * on the store's top folder. */
TAVMAPI_EXPORT bool WritePropertiesToFolder(char* StoreID, char* EntryID, char* RootStoreID,
                                            char* RootEntryID, bool Hollin, bool ExcludeAttachments,
                                            bool AddInfo, bool IncludeSubfolders, char* PstFile,
                                            bool DoNotBackup);
/* Binary property from hex text Value; an empty Value removes the property. */
TAVMAPI_EXPORT bool WriteMapiPropertyFromFolder(unsigned int Property, char* Value, char* StoreID,
                                                char* EntryID);
TAVMAPI_EXPORT bool DeletePropertyInFolder(unsigned int Property, char* StoreID, char* EntryID);
TAVMAPI_EXPORT int ReadPropertyFromFolderAsInt(unsigned int Property, char* StoreID, char* EntryID);
/* Length of the text value (0 when absent); copies it with its terminator into Result when
 * Result is not null. */
TAVMAPI_EXPORT int ReadPropertyFromFolderAsString(unsigned int Property, char* StoreID,
                                                  char* EntryID, char* Result);
/* The marking properties as text ("1"/"0" flags need 2 bytes each); 1 when the folder is marked
 * or excluded from backup, else 0. */
TAVMAPI_EXPORT int ReadPropertiesFromFolder(char* StoreID, char* EntryID, char* Hollin,
                                            char* ExcludeAttachments, char* AddInfo, char* LastDate,
                                            char* FolderSize, char* IncludeSubfolders,
                                            char* PstFile, char* DoNotBackup);
/* True when the PT_LONG or PT_BOOLEAN property holds 1. */
TAVMAPI_EXPORT bool IsPropertyInFolder(unsigned int Property, char* StoreID, char* EntryID);
/* Binary property as hex text into entryFolderIDs (GetLengthFolderEID + 1 bytes). */
TAVMAPI_EXPORT bool ReadMapiPropertyFromFolder(unsigned int Property, char* StoreID, char* EntryID,
                                               char* entryFolderIDs);
TAVMAPI_EXPORT int GetLengthFolderEID(unsigned int Property, char* StoreID, char* EntryID);

/* Profiles: the default profile's name (returns bytes written, terminator included); the byte
 * size of the profile list; the list itself (names with terminators, packed). */
TAVMAPI_EXPORT int GetDefaultMAPIProfile(char* DefaultProfile);
TAVMAPI_EXPORT int GetMAPIProfilesSize(void);
TAVMAPI_EXPORT int RetrieveMAPIProfiles(char* ProfileList);

/* Stores: appends "<top folder hex><store hex>;" per PST store of the session to
 * entryPropertieIDs (which holds an empty string and GetLengthEntryPropertiesID + 1 bytes). */
TAVMAPI_EXPORT bool GetMsgStoresTable(char* entryPropertieIDs);
TAVMAPI_EXPORT int GetLengthEntryPropertiesID(void);
TAVMAPI_EXPORT bool IsMSPST(char* lpStoreEID);
/* The PST file path of a store (GetLengthPSTpath + 1 bytes). */
TAVMAPI_EXPORT bool GetPSTpath(char* StoreEntryID, char* PSTPath);
TAVMAPI_EXPORT int GetLengthPSTpath(char* StoreEntryID);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_FOLDERPROPS_TAVMAPI_H */
