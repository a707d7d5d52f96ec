#include "cli/tavmapi_library.h"

#include <dlfcn.h>

#include "cli/command_frame.h"

namespace quarvel::cli {
namespace {

template <class Function>
void Resolve(void* handle, const char* name, Function& out, const std::string& command) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  if (out == nullptr) FailCommand(command, std::string("the marking library has no export ") + name);
}

}  // namespace

TavmapiLibrary::TavmapiLibrary(const std::string& command) {
  _handle = dlopen(QUARVEL_TAVMAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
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
