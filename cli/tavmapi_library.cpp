#include "cli/tavmapi_library.h"

#include <dlfcn.h>
#include <link.h>

#include "cli/command_frame.h"

namespace quarvel::cli {
namespace {

template <class Function>
void Resolve(void* handle, const char* name, Function& out, const std::string& command) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  if (out == nullptr) FailCommand(command, std::string("the marking library has no export ") + name);
}

// The marking library's file: beside the engine library the program has loaded (both are built
// into one folder), else its bare name for the loader to search. The full path does not depend
// on whose run path the loader would search (a sanitizer's dlopen is not called from here).
std::string LibraryFile() {
  void* engine = dlopen(QUARVEL_ENGINE_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  if (engine == nullptr) return QUARVEL_TAVMAPI_LIBRARY;
  std::string file = QUARVEL_TAVMAPI_LIBRARY;
  link_map* map = nullptr;
  if (dlinfo(engine, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    const std::string engineFile = map->l_name;
    const std::size_t slash = engineFile.rfind('/');
    if (slash != std::string::npos) file = engineFile.substr(0, slash + 1) + QUARVEL_TAVMAPI_LIBRARY;
  }
  dlclose(engine);
  return file;
}

}  // namespace

TavmapiLibrary::TavmapiLibrary(const std::string& command) {
  _handle = dlopen(LibraryFile().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (_handle == nullptr) {
    const char* error = dlerror();
    FailCommand(command, std::string("cannot load the marking library: ") +
                             (error != nullptr ? error : QUARVEL_TAVMAPI_LIBRARY));
  }
  try {
    Resolve(_handle, "CloseMAPISession", _exports.CloseMAPISession, command);
    Resolve(_handle, "GetLengthEntryPropertiesID", _exports.GetLengthEntryPropertiesID, command);
    Resolve(_handle, "GetMsgStoresTable", _exports.GetMsgStoresTable, command);
    Resolve(_handle, "GetLengthFolderEID", _exports.GetLengthFolderEID, command);
    Resolve(_handle, "ReadMapiPropertyFromFolder", _exports.ReadMapiPropertyFromFolder, command);
    Resolve(_handle, "WriteMapiPropertyFromFolder", _exports.WriteMapiPropertyFromFolder, command);
    Resolve(_handle, "ReadPropertyFromFolderAsString", _exports.ReadPropertyFromFolderAsString, command);
    Resolve(_handle, "WritePropertiesToFolder", _exports.WritePropertiesToFolder, command);
    Resolve(_handle, "ReadPropertiesFromFolder", _exports.ReadPropertiesFromFolder, command);
  } catch (...) {
    dlclose(_handle);
    throw;
  }
}

TavmapiLibrary::~TavmapiLibrary() { dlclose(_handle); }

}  // namespace quarvel::cli
