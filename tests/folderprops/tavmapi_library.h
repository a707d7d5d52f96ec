// The TAVMAPI shared library loaded with dlopen and its exports found with dlsym, as a C caller
// (the mail-client add-in) reaches them.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace tavmapi::test {

// The pointers are filled from untyped dlsym results, so the compiler cannot compare them with the
// library. Their types have to be kept equal to the exports by hand; a call through a wrong type
// is undefined.
struct TavmapiLibrary {
  void (*OpenMAPISession)(void) = nullptr;
  void (*CloseMAPISession)(void) = nullptr;
  bool (*WriteIntPropertyToFolder)(unsigned int, int, char*, char*) = nullptr;
  bool (*WriteStringPropertyToFolder)(unsigned int, char*, char*, char*) = nullptr;
  bool (*WritePropertiesToFolder)(char*, char*, char*, char*, bool, bool, bool, bool, char*,
                                  bool) = nullptr;
  bool (*WriteMapiPropertyFromFolder)(unsigned int, char*, char*, char*) = nullptr;
  bool (*DeletePropertyInFolder)(unsigned int, char*, char*) = nullptr;
  int (*ReadPropertyFromFolderAsInt)(unsigned int, char*, char*) = nullptr;
  int (*ReadPropertyFromFolderAsString)(unsigned int, char*, char*, char*) = nullptr;
  int (*ReadPropertiesFromFolder)(char*, char*, char*, char*, char*, char*, char*, char*, char*,
                                  char*) = nullptr;
  bool (*IsPropertyInFolder)(unsigned int, char*, char*) = nullptr;
  bool (*ReadMapiPropertyFromFolder)(unsigned int, char*, char*, char*) = nullptr;
  int (*GetLengthFolderEID)(unsigned int, char*, char*) = nullptr;
  int (*GetDefaultMAPIProfile)(char*) = nullptr;
  int (*GetMAPIProfilesSize)(void) = nullptr;
  int (*RetrieveMAPIProfiles)(char*) = nullptr;
  bool (*GetMsgStoresTable)(char*) = nullptr;
  int (*GetLengthEntryPropertiesID)(void) = nullptr;
  bool (*IsMSPST)(char*) = nullptr;
  bool (*GetPSTpath)(char*, char*) = nullptr;
  int (*GetLengthPSTpath)(char*) = nullptr;
  // Not closed anywhere in this struct, so the function pointers stay valid while the process
  // runs.
  void* handle = nullptr;  // of dlopen

  // Loads the library once per process; null with *why when it or an export is missing.
  static const TavmapiLibrary* Get(std::string* why) {
    // Has to be initialised before library, because Load writes into it. Both are set up once,
    // even with several threads, so a failed load is remembered and later calls return null with
    // the same text.
    static std::string error;
    static const TavmapiLibrary* library = Load(&error);
    if (why != nullptr) *why = error;
    return library;
  }

 private:
  static const TavmapiLibrary* Load(std::string* why) {
    // RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here and
    // not at a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
    // afterwards.
    void* handle = dlopen(TAVMAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      *why = dlerror();
      return nullptr;
    }
    // Static, so the address returned stays valid after Load ends.
    static TavmapiLibrary library;
    library.handle = handle;
    bool ok = true;
    // The auto& parameter takes a slot of any function pointer type, so one lambda serves all
    // exports.
    const auto find = [&](auto& slot, const char* name) {
      void* symbol = dlsym(handle, name);
      // The search goes on after a missing export, so *why gathers the names of all that are
      // absent and not just the first.
      if (symbol == nullptr) {
        ok = false;
        *why += std::string("missing export ") + name + "; ";
      }
      // decltype(slot) is a reference type; the reference is removed to get the pointer type to
      // cast to.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
// Uses one name as both member and symbol, so a member has to be spelled exactly like its export.
#define TAVMAPI_FIND(name) find(library.name, #name)
    TAVMAPI_FIND(OpenMAPISession);
    TAVMAPI_FIND(CloseMAPISession);
    TAVMAPI_FIND(WriteIntPropertyToFolder);
    TAVMAPI_FIND(WriteStringPropertyToFolder);
    TAVMAPI_FIND(WritePropertiesToFolder);
    TAVMAPI_FIND(WriteMapiPropertyFromFolder);
    TAVMAPI_FIND(DeletePropertyInFolder);
    TAVMAPI_FIND(ReadPropertyFromFolderAsInt);
    TAVMAPI_FIND(ReadPropertyFromFolderAsString);
    TAVMAPI_FIND(ReadPropertiesFromFolder);
    TAVMAPI_FIND(IsPropertyInFolder);
    TAVMAPI_FIND(ReadMapiPropertyFromFolder);
    TAVMAPI_FIND(GetLengthFolderEID);
    TAVMAPI_FIND(GetDefaultMAPIProfile);
    TAVMAPI_FIND(GetMAPIProfilesSize);
    TAVMAPI_FIND(RetrieveMAPIProfiles);
    TAVMAPI_FIND(GetMsgStoresTable);
    TAVMAPI_FIND(GetLengthEntryPropertiesID);
    TAVMAPI_FIND(IsMSPST);
    TAVMAPI_FIND(GetPSTpath);
    TAVMAPI_FIND(GetLengthPSTpath);
#undef TAVMAPI_FIND
    // One missing export is enough for null, so a caller never gets a partly filled table.
    return ok ? &library : nullptr;
  }
};

}  // namespace tavmapi::test
