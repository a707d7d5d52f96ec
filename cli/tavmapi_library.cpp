#include "cli/tavmapi_library.h"

#include <dlfcn.h>

#include <filesystem>

#include "cli/command_frame.h"

namespace quarvel::cli {
namespace {

template <class Function>
void Resolve(void* handle, const char* name, Function& out, const std::string& command) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  if (out == nullptr) FailCommand(command, std::string("the marking library has no export ") + name);
}

// The marking library's file: at its place relative to this program's file (the build puts
// both where they are), else its bare name for the loader to search. The full path does not
// depend on whose run path the loader would search (a sanitizer's dlopen is not called from
// here).
std::string LibraryFile() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return QUARVEL_TAVMAPI_LIBRARY;
  const std::filesystem::path file = program.parent_path() / QUARVEL_TAVMAPI_FROM_PROGRAM;
  if (!std::filesystem::exists(file, error)) return QUARVEL_TAVMAPI_LIBRARY;
  return file.lexically_normal().string();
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
