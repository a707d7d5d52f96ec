/* TAVMAPI.h compiled as C, as the add-in includes it: the header holds no C++ and declares the
 * exports with the C signatures callers rely on. */
#include "folderprops/TAVMAPI.h"

/* Compares the type of a pointer to the export with the expected one while compiling; a mismatch
   stops the build with the export's name as the message. The operand of __typeof__ is not
   evaluated here, so no export is called. __builtin_types_compatible_p exists in C but not in C++,
   which ties this check to a C file. */
#define TAVMAPI_SIGNATURE(name, type) \
  _Static_assert(__builtin_types_compatible_p(__typeof__(&name), type), #name)

/* The (void) states that there are no parameters; empty parentheses would leave them unspecified
   in older C. */
TAVMAPI_SIGNATURE(OpenMAPISession, void (*)(void));
TAVMAPI_SIGNATURE(CloseMAPISession, void (*)(void));
TAVMAPI_SIGNATURE(WriteIntPropertyToFolder, bool (*)(unsigned int, int, char*, char*));
TAVMAPI_SIGNATURE(WriteStringPropertyToFolder, bool (*)(unsigned int, char*, char*, char*));
TAVMAPI_SIGNATURE(WritePropertiesToFolder,
                  bool (*)(char*, char*, char*, char*, bool, bool, bool, bool, char*, bool));
TAVMAPI_SIGNATURE(WriteMapiPropertyFromFolder, bool (*)(unsigned int, char*, char*, char*));
TAVMAPI_SIGNATURE(DeletePropertyInFolder, bool (*)(unsigned int, char*, char*));
TAVMAPI_SIGNATURE(ReadPropertyFromFolderAsInt, int (*)(unsigned int, char*, char*));
TAVMAPI_SIGNATURE(ReadPropertyFromFolderAsString, int (*)(unsigned int, char*, char*, char*));
/* Ten parameters of one type: a change in their number is caught here, a change in their order is
   not. */
TAVMAPI_SIGNATURE(ReadPropertiesFromFolder,
                  int (*)(char*, char*, char*, char*, char*, char*, char*, char*, char*, char*));
TAVMAPI_SIGNATURE(IsPropertyInFolder, bool (*)(unsigned int, char*, char*));
TAVMAPI_SIGNATURE(ReadMapiPropertyFromFolder, bool (*)(unsigned int, char*, char*, char*));
TAVMAPI_SIGNATURE(GetLengthFolderEID, int (*)(unsigned int, char*, char*));
TAVMAPI_SIGNATURE(GetDefaultMAPIProfile, int (*)(char*));
TAVMAPI_SIGNATURE(GetMAPIProfilesSize, int (*)(void));
TAVMAPI_SIGNATURE(RetrieveMAPIProfiles, int (*)(char*));
TAVMAPI_SIGNATURE(GetMsgStoresTable, bool (*)(char*));
TAVMAPI_SIGNATURE(GetLengthEntryPropertiesID, int (*)(void));
TAVMAPI_SIGNATURE(IsMSPST, bool (*)(char*));
TAVMAPI_SIGNATURE(GetPSTpath, bool (*)(char*, char*));
TAVMAPI_SIGNATURE(GetLengthPSTpath, int (*)(char*));

/* One bool is one byte for the callers. */
_Static_assert(sizeof(bool) == 1, "bool");
